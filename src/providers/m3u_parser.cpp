/*
 * Turns playlist text into entries through a chain of pull calls: Fill brings bytes into a buffer,
 * NextLine cuts them at line ends, NextTextLine cleans each line, and Next or NextLines pairs an
 * "#EXTINF" line with the address after it. Next and NextLines share the read position but hold
 * their pending line in separate fields, so one reader should be driven by one of them. The
 * attribute scanning is shared by Next, NextLines and ParseExtInf. The iterator wraps a reader and
 * drops it once Next returns false.
 */
#include "providers/m3u_parser.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "contract/unicode_text.h"
#include "host/http_client_text.h"

namespace morvanta::providers {
namespace {

constexpr std::size_t kChunk = 256 * 1024;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool IsAsciiWordOrHyphen(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Whether the code point at `i` of well-formed UTF-8 may be part of an attribute key (a letter,
// non-spacing mark, decimal digit, connector punctuation, or "-"); `length` gets its byte length.
bool IsKeyCharAt(std::string_view line, std::size_t i, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(line[i]);
  if (lead < 0x80) {
    length = 1;
    return IsAsciiWordOrHyphen(lead);
  }
  std::size_t next = i;
  const char32_t c = contract::UnicodeText::NextCodePoint(line, next);
  length = next - i;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// Appends the invariant lower-case form of an attribute key to `out` (emptied first).
void LowerKey(std::string_view key, std::string& out) {
  out.clear();
  for (char c : key) {
    // The first non-ASCII byte discards the prefix lowered so far, and the whole key goes through
    // the Unicode routine instead.
    if (static_cast<unsigned char>(c) >= 0x80) {
      out = contract::UnicodeText::ToLowerInvariant(key);
      return;
    }
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  }
}

bool IsAscii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Every key="value" of `line` from left to right, as the M3U attribute expression finds them:
// `found(key, value)` for each, until it returns false.
template <class Found>
void ScanAttributes(std::string_view line, Found&& found) {
  const std::size_t n = line.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t length = 1;
    if (!IsKeyCharAt(line, i, length)) {
      i += length;
      continue;
    }
    std::size_t j = i + length;
    while (j < n && IsKeyCharAt(line, j, length)) j += length;
    // For id="" the run ends at j = 2 and the closing quote is at 4, so the value has length 4 - 2
    // - 2 = 0 and is still reported.
    if (j + 1 < n && line[j] == '=' && line[j + 1] == '"') {
      const std::size_t close = line.find('"', j + 2);
      if (close != std::string_view::npos) {
        if (!found(line.substr(i, j - i), line.substr(j + 2, close - j - 2))) return;
        // Resuming after the closing quote keeps text inside a value, such as b=c, from being
        // taken for a key.
        i = close + 1;
        continue;
      }
    }
    // No match can begin inside this run of key characters: they all end at the same place.
    i = j;
  }
}

void ReadAttributes(std::string_view line, M3uAttributes& out, std::string& key) {
  ScanAttributes(line, [&](std::string_view name, std::string_view value) {
    LowerKey(name, key);
    out.Set(key, value);
    return true;
  });
}

// Whether ReadExtInf would find anything in `line` (a title or an attribute).
bool HasAttributes(std::string_view line) {
  if (M3uParser::NameSeparator(line) >= 0) return true;
  bool any = false;
  ScanAttributes(line, [&](std::string_view, std::string_view) {
    any = true;
    return false;
  });
  return any;
}

// Attributes are scanned over the whole line, title included. The title is set last, so it wins
// over an attribute that is itself spelled _name.
void ReadExtInf(std::string_view line, M3uAttributes& out, std::string& key) {
  ReadAttributes(line, out, key);
  const auto separator = M3uParser::NameSeparator(line);
  if (separator >= 0) out.Set("_name", host::TrimWhiteSpace(line.substr(static_cast<std::size_t>(separator) + 1)));
}

}  // namespace

// With at_end_ set from the start, NextLine never calls Fill, which would invoke the empty
// source_.
M3uReader::M3uReader(std::string_view text) : data_(text), at_end_(true) {}

M3uReader::M3uReader(Source source, std::size_t max_line) : source_(std::move(source)), max_line_(max_line) {}

// Moves the unread tail to the front of buffer_ and reads more behind it. The move comes before
// any resize, because data_ may point into storage that a resize releases. Views handed out
// earlier become invalid here.
bool M3uReader::Fill() {
  const std::size_t unread = data_.size();
  if (unread > 0 && data_.data() != buffer_.data()) std::memmove(buffer_.data(), data_.data(), unread);
  if (buffer_.size() < kChunk) buffer_.resize(kChunk);
  // At least 64 KiB is free for every read, so a result of 0 can only mean the end of input, not a
  // full buffer.
  if (buffer_.size() - unread < kChunk / 4) buffer_.resize(buffer_.size() * 2);
  const std::size_t got = source_(std::span<char>(buffer_.data() + unread, buffer_.size() - unread));
  if (got == 0) at_end_ = true;
  data_ = std::string_view(buffer_.data(), unread + got);
  return got > 0;
}

// Gives the bytes before the nearest line end, or the unterminated rest at the end of input. The
// view lasts only until the next call, which may refill the buffer. "\r\n" yields an extra empty
// line, which NextTextLine drops.
bool M3uReader::NextLine(std::string_view& line) {
  // Bytes at the start of data_ already known to hold no line end (a line longer than one chunk).
  std::size_t scanned = 0;
  while (true) {
    const char* begin = data_.data() + scanned;
    const std::size_t n = data_.size() - scanned;
    // An empty data_ may have a null pointer, which memchr must not be given even for zero bytes.
    const auto* lf = n ? static_cast<const char*>(std::memchr(begin, '\n', n)) : nullptr;
    const std::size_t limit = lf ? static_cast<std::size_t>(lf - begin) : n;
    const auto* cr = limit ? static_cast<const char*>(std::memchr(begin, '\r', limit)) : nullptr;
    const std::size_t cut = cr ? static_cast<std::size_t>(cr - begin) : limit;
    // Without a line end, cut equals n, so this measures all bytes of the unfinished line and
    // stops it before the buffer grows further. A line of exactly max_line_ bytes passes.
    if (scanned + std::min(cut, n) > max_line_)
      throw M3uLineTooLong("a line of the playlist is longer than " + std::to_string(max_line_) + " bytes");
    if (cut < n) {
      line = data_.substr(0, scanned + cut);
      data_.remove_prefix(scanned + cut + 1);
      return true;
    }
    if (at_end_) {
      if (data_.empty()) return false;
      line = data_;
      data_ = {};
      return true;
    }
    // Fill keeps the unread bytes at the front, so this offset stays right after the move and a
    // long line is not searched again from its start.
    scanned = data_.size();
    Fill();
  }
}

bool M3uReader::NextTextLine(std::string_view& line) {
  while (NextLine(line)) {
    if (at_start_) {
      at_start_ = false;
      // The mark has to go before trimming and before the '#' test in the callers, or the first
      // directive would not be recognised.
      if (line.starts_with(kBom)) line.remove_prefix(kBom.size());
    }
    if (!IsAscii(line) && !host::IsValidUtf8(line)) {
      // The repaired copy lives in the reader, so the returned view stays valid until another line
      // needs repair.
      repaired_ = host::ToValidUtf8(line);
      line = repaired_;
    }
    if (!saw_marker_)
      saw_marker_ = line.find("#EXTM3U") != std::string_view::npos || line.find("#EXTINF") != std::string_view::npos;
    line = host::TrimWhiteSpace(line);
    if (!line.empty()) return true;
  }
  return false;
}

bool M3uReader::Next(M3uEntry& entry) {
  std::string key;
  std::string_view line;
  while (NextTextLine(line)) {
    if (line.front() == '#') {
      if (line.starts_with("#EXTINF")) {
        pending_.Clear();
        ReadExtInf(line, pending_, key);
      }
      continue;  // "#EXTM3U", other directives, options and comments
    }
    // An address without a preceding "#EXTINF" that gave something is skipped, as is a second
    // address after the same one.
    if (pending_.empty()) continue;
    entry.url.assign(line);
    // Swapping hands the entry's old storage back for reuse. It still holds the previous entry's
    // attributes, hence the Clear that follows.
    std::swap(entry.attributes, pending_);
    pending_.Clear();
    entry.name.assign(entry.attributes.Get("_name"));
    entry.group.assign(entry.attributes.Get("group-title"));
    entry.logo.assign(entry.attributes.Get("tvg-logo"));
    entry.tvg_id.assign(entry.attributes.Get("tvg-id"));
    entry.tvg_name.assign(entry.attributes.Get("tvg-name"));
    return true;
  }
  return false;
}

bool M3uReader::NextLines(std::string& out) {
  std::string_view line;
  while (NextTextLine(line)) {
    if (line.front() == '#') {
      // As in Next: each "#EXTINF" line replaces what was pending, also by nothing.
      if (line.starts_with("#EXTINF")) {
        pending_line_.clear();
        // HasAttributes stands in for the pending_.empty() test of Next, so both methods keep the
        // same entries. The line is copied because reading the address may overwrite the buffer.
        if (HasAttributes(line)) pending_line_.assign(line);
      }
      continue;
    }
    if (pending_line_.empty()) continue;
    out += pending_line_;
    out += '\n';
    out += line;
    out += '\n';
    pending_line_.clear();
    return true;
  }
  return false;
}

// Reads the first entry at once, so an empty playlist compares equal to end() immediately. Copies
// share one State: advancing one changes the entry the others see.
M3uEntries::Iterator::Iterator(std::unique_ptr<M3uReader> reader)
    : state_(std::make_shared<State>(State{std::move(reader), {}})) {
  Advance();
}

void M3uEntries::Iterator::Advance() {
  if (state_ && !state_->reader->Next(state_->entry)) state_.reset();
}

M3uEntries M3uParser::Parse(std::string_view text) {
  return M3uEntries([text] { return std::make_unique<M3uReader>(text); });
}

M3uEntries M3uParser::Parse(std::istream& input) {
  const auto start = input.tellg();
  return M3uEntries([&input, start] {
    // Reaching the end leaves the stream's end and fail bits set, and seekg would fail unless they
    // are cleared first. Enumerations share the stream's position, so they must not be
    // interleaved.
    input.clear();
    if (start != std::streampos(-1)) input.seekg(start);
    return std::make_unique<M3uReader>([&input](std::span<char> buffer) -> std::size_t {
      input.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      // A short last read sets the fail bit yet still delivers bytes; gcount reports them, and
      // then 0 on the next call.
      return static_cast<std::size_t>(input.gcount());
    });
  });
}

M3uAttributes M3uParser::ParseExtInf(std::string_view line) {
  M3uAttributes attributes;
  std::string key;
  ReadExtInf(line, attributes, key);
  return attributes;
}

// In #EXTINF:-1 a="x,y",News the comma at 15 is inside quotes, so the result is 18. An unclosed
// quote hides every later comma.
std::ptrdiff_t M3uParser::NameSeparator(std::string_view line) {
  bool inside_quotes = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') {
      inside_quotes = !inside_quotes;
    } else if (line[i] == ',' && !inside_quotes) {
      return static_cast<std::ptrdiff_t>(i);
    }
  }
  return -1;
}

std::string M3uParser::Decode(std::string_view bytes) { return host::ToValidUtf8(bytes); }

}  // namespace morvanta::providers
