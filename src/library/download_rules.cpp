/*
 * Makes the queue's decisions from its arguments alone, with no state and no file or network
 * access. FileName and WasWrittenByUs form a pair: the first writes the bracketed number and the
 * single dot that the second looks for, so a change to one needs the other changed too. Text is
 * handled as code points where characters are replaced or cut, and as bytes where ASCII is enough.
 * The pace functions remember nothing; the caller hands the previous speed back in.
 */
#include "library/download_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "contract/unicode_text.h"

namespace morvanta::library {
namespace {

using contract::UnicodeText;

constexpr std::size_t kMaxNameUnits = 80;

bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = AsciiLower(c);
  return out;
}

bool ReplacedInNames(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  constexpr std::u32string_view kForbidden = U"<>:\"/\\|?*.";
  return kForbidden.find(c) != std::u32string_view::npos;
}

std::u32string CodePoints(std::string_view text) {
  std::u32string out;
  // The loop has no step of its own: NextCodePoint moves offset forward past what it read.
  for (std::size_t offset = 0; offset < text.size();) out.push_back(UnicodeText::NextCodePoint(text, offset));
  return out;
}

std::string Utf8(std::u32string_view code_points) {
  std::string out;
  for (char32_t c : code_points) UnicodeText::AppendUtf8(out, c);
  return out;
}

void TrimEnd(std::u32string& text) {
  while (!text.empty() && UnicodeText::IsWhiteSpace(text.back())) text.pop_back();
}

void Trim(std::u32string& text) {
  TrimEnd(text);
  std::size_t start = 0;
  while (start < text.size() && UnicodeText::IsWhiteSpace(text[start])) ++start;
  text.erase(0, start);
}

// The extension of the last segment of `path`: after its last ".", empty when there is none or
// the "." ends it.
std::string_view LastExtension(std::string_view path) {
  // Looking at the last segment alone keeps a dot in a folder name out: "a.b/film" has no
  // extension.
  const auto slash = path.rfind('/');
  const std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = segment.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == segment.size()) return {};
  std::string_view extension = segment.substr(dot + 1);
  while (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  return extension;
}

}  // namespace

std::optional<int64_t> DownloadRules::Percent(int64_t done, int64_t total) {
  if (total <= 0) return std::nullopt;
  // done × 100 without overflow: sizes this large are far beyond any file, but stay defined.
  const auto wide = static_cast<__int128>(done) * 100 / total;
  // Clamped while still 128 bits wide, because the quotient may not fit int64_t. The division
  // drops the fraction, so 199 of 200 gives 99, and 100 appears only once done reaches total.
  return static_cast<int64_t>(std::clamp<__int128>(wide, 0, 100));
}

bool DownloadRules::CanBeRetried(std::string_view state) { return state == "failed" || state == "cancelled"; }

bool DownloadRules::LooksLikeErrorPage(std::optional<std::string_view> media_type, bool has_length, int64_t length) {
  if (media_type) {
    const std::string lower = AsciiLower(*media_type);
    if (lower.starts_with("text/") || lower.find("html") != std::string::npos) return true;
  }
  return has_length && length > 0 && length < kSmallestFile;
}

bool DownloadRules::IsPlainExtension(std::string_view extension) {
  return !extension.empty() && extension.size() <= 5 && std::all_of(extension.begin(), extension.end(), IsAsciiAlnum);
}

std::string DownloadRules::ExtensionFromUrl(std::string_view url) {
  // Cutting at "?" and then at "#" ends the address at whichever comes first; when there is none,
  // find gives npos and substr keeps it whole.
  url = url.substr(0, url.find('?'));
  url = url.substr(0, url.find('#'));
  const std::string_view extension = LastExtension(url);
  return IsPlainExtension(extension) ? AsciiLower(extension) : "mp4";
}

std::string DownloadRules::ContentTypeFor(std::string_view path) {
  const std::string extension = AsciiLower(LastExtension(path));
  struct Entry {
    std::string_view extension, type;
  };
  static constexpr Entry kTypes[] = {{"ts", "video/mp2t"},        {"mp4", "video/mp4"},
                                     {"m4v", "video/mp4"},        {"mkv", "video/x-matroska"},
                                     {"mov", "video/quicktime"},  {"avi", "video/x-msvideo"},
                                     {"webm", "video/webm"}};
  for (const auto& entry : kTypes)
    if (entry.extension == extension) return std::string(entry.type);
  return "application/octet-stream";
}

bool DownloadRules::WasWrittenByUs(std::string_view file_name) {
  // Both forms lead to the same check: "Title [12].mkv.part" loses ".part", then ".mkv", and the
  // "12" between the last brackets decides.
  if (file_name.size() > 4 && file_name.ends_with(".part")) file_name.remove_suffix(5);
  const auto dot = file_name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) file_name = file_name.substr(0, dot);
  if (!file_name.ends_with(']')) return false;
  const auto open = file_name.rfind('[');
  // Rejects "[]", since all_of would accept an empty run of digits.
  if (open == std::string_view::npos || open + 2 > file_name.size() - 1) return false;
  const std::string_view digits = file_name.substr(open + 1, file_name.size() - open - 2);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string DownloadRules::Sanitise(std::string_view title) {
  std::u32string code_points = CodePoints(title);
  // Dots and slashes turn into blanks as well, so a title such as "../x" cannot lead out of the
  // folder.
  for (auto& c : code_points)
    if (ReplacedInNames(c)) c = U' ';
  return Utf8(code_points);
}

std::string DownloadRules::FileName(int64_t id, std::string_view title, std::string_view extension) {
  std::u32string name = CodePoints(Sanitise(title));
  Trim(name);
  std::size_t units = 0, keep = 0;
  for (; keep < name.size(); ++keep) {
    // Characters above 0xFFFF take two UTF-16 units and are kept or dropped whole: with 79 units
    // used, such a character would make 81, so the name ends at 79.
    const std::size_t width = name[keep] > 0xFFFF ? 2 : 1;
    if (units + width > kMaxNameUnits) break;
    units += width;
  }
  if (keep < name.size()) {
    name.resize(keep);
    TrimEnd(name);
  }
  std::string out = name.empty() ? std::string("Indirme") : Utf8(name);

  std::u32string ext = CodePoints(extension);
  Trim(ext);
  std::size_t dots = 0;
  while (dots < ext.size() && ext[dots] == U'.') ++dots;
  ext.erase(0, dots);
  // An extension that would change the name's meaning as a path never gets in.
  const bool usable = !ext.empty() && std::none_of(ext.begin(), ext.end(), ReplacedInNames);
  // Leading dots are accepted, so ".MKV" gives "mkv"; an inner one is not, so "tar.gz" gives
  // "mp4".
  const std::string suffix = usable ? UnicodeText::ToLowerInvariant(Utf8(ext)) : "mp4";
  // The id keeps two rows with the same title apart on disk.
  return out + " [" + std::to_string(id) + "]." + suffix;
}

double DownloadPace::Blend(int64_t bytes, std::chrono::nanoseconds elapsed, double previous) {
  if (elapsed < std::chrono::milliseconds(250) || bytes <= 0) return previous;
  const double rate = static_cast<double>(bytes) / std::chrono::duration<double>(elapsed).count();
  // Without an earlier estimate, NaN included, the new rate stands alone.
  if (!(previous > 0)) return rate;
  // Example: 1,000,000 bytes in 0.5 s is 2,000,000 per second; with 1,000,000 before, the result
  // is 1,350,000.
  return 0.65 * previous + 0.35 * rate;
}

std::optional<int64_t> DownloadPace::RemainingMs(int64_t done, int64_t total, double bytes_per_second) {
  if (!(bytes_per_second > 0) || done >= total || total <= 0) return std::nullopt;
  // Example: 1,000 of 5,000 bytes at 2,000 per second leaves 2,000 ms.
  const double ms = static_cast<double>(total - done) / bytes_per_second * 1000.0;
  if (std::isnan(ms)) return std::nullopt;
  // 2^63 as a double; anything at or above it does not fit.
  if (ms >= 9'223'372'036'854'775'808.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(ms);
}

}  // namespace morvanta::library
