/*
 * Turns a file's size and modification time plus the request headers into a status, a byte range
 * and headers, then into a reply that names the file. Preconditions are settled first and can end
 * the answer with 304 or 412; only a GET that passes them has its Range looked at. The answer
 * starts out as 200 with the whole file, so a header that is malformed or does not apply is
 * dropped by simply returning it as it stands. The decision itself touches no disk: FileReply
 * supplies the size and time from one stat call.
 */
#include "host/file_reply.h"

#include <sys/stat.h>

#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "host/http_date.h"

namespace morvanta::host {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Accepts digits only and the whole text: from_chars takes no sign or leading space for an
// unsigned value, reports overflow as an error, and the end check refuses trailing characters such
// as "12x".
std::optional<std::uint64_t> Number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct RequestedRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

struct RangeSet {
  std::size_t count = 0;                 // ranges named
  std::vector<RequestedRange> satisfiable;    // those that fall within the file, clipped to it
};

// "bytes=0-499, -500, 9500-": none when the header does not parse (it is then ignored).
std::optional<RangeSet> ParseRanges(std::string_view header, std::uint64_t size) {
  header = Trim(header);
  auto equals = header.find('=');
  if (equals == std::string_view::npos || !EqualsIgnoreCase(Trim(header.substr(0, equals)), "bytes")) return std::nullopt;
  RangeSet set;
  std::string_view rest = header.substr(equals + 1);
  while (true) {
    auto comma = rest.find(',');
    std::string_view range = Trim(rest.substr(0, comma));
    // Empty list elements are skipped, so "bytes=0-1,,5-6" names two ranges.
    if (!range.empty()) {
      auto dash = range.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      std::string_view first_text = Trim(range.substr(0, dash));
      std::string_view last_text = Trim(range.substr(dash + 1));
      // Counted before it is known to fit the file, so the caller can tell one range from several
      // even when some are unsatisfiable.
      ++set.count;
      if (first_text.empty()) {
        auto suffix = Number(last_text);
        if (!suffix) return std::nullopt;
        // The last N bytes: for a size of 1000, "-500" gives 500 to 999 and "-2000" gives 0 to
        // 999. "-0", or any suffix of an empty file, parses but satisfies nothing.
        if (*suffix > 0 && size > 0) set.satisfiable.push_back({*suffix >= size ? 0 : size - *suffix, size - 1});
      } else {
        auto first = Number(first_text);
        if (!first) return std::nullopt;
        std::optional<std::uint64_t> last;
        if (!last_text.empty()) {
          last = Number(last_text);
          // One reversed range such as "9-5" voids the whole header, not just that range.
          if (!last || *last < *first) return std::nullopt;
        }
        // For a size of 1000, "900-4999" is clipped to 900 to 999 and "900-" ends there too;
        // "1000-" starts past the last byte and is left out.
        if (*first < size) set.satisfiable.push_back({*first, last && *last < size ? *last : size - 1});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (set.count == 0) return std::nullopt;
  return set;
}

// If-Match and If-None-Match without entity tags: only "*" can match (the file exists).
bool ListIsStar(std::string_view value) { return Trim(value) == "*"; }

}  // namespace

FileAnswer AnswerForFile(const Request& request, std::uint64_t size, std::int64_t modified) {
  FileAnswer answer;
  answer.length = size;
  answer.headers.emplace_back("Accept-Ranges", "bytes");
  answer.headers.emplace_back("Last-Modified", FormatHttpDate(modified));
  const bool get = EqualsIgnoreCase(request.method, "GET");
  const bool get_or_head = get || EqualsIgnoreCase(request.method, "HEAD");

  // Preconditions in the order RFC 9110 evaluates them.
  if (auto if_match = request.Header("If-Match")) {
    if (!ListIsStar(*if_match)) {
      answer.status = 412;
      answer.length = 0;
      return answer;
    }
  } else if (auto since = request.Header("If-Unmodified-Since")) {
    // A date that does not parse leaves the precondition out instead of failing it.
    if (auto date = ParseHttpDate(*since); date && modified > *date) {
      answer.status = 412;
      answer.length = 0;
      return answer;
    }
  }
  if (auto if_none_match = request.Header("If-None-Match")) {
    if (ListIsStar(*if_none_match)) {
      // A read is told its copy is still good; for other methods, the file's existence is itself
      // the failed condition.
      answer.status = get_or_head ? 304 : 412;
      answer.length = 0;
      return answer;
    }
  } else if (get_or_head) {
    if (auto since = request.Header("If-Modified-Since")) {
      // Equality counts as unchanged, since a client normally sends back the Last-Modified value
      // it was given.
      if (auto date = ParseHttpDate(*since); date && modified <= *date) {
        answer.status = 304;
        answer.length = 0;
        return answer;
      }
    }
  }

  if (!get) return answer;
  auto range = request.Header("Range");
  if (!range) return answer;
  // If-Range with a date: the range applies only while the file is exactly as of that date;
  // an entity tag (we never send one) never matches.
  if (auto if_range = request.Header("If-Range")) {
    auto date = ParseHttpDate(*if_range);
    if (!date || *date != modified) return answer;
  }
  auto set = ParseRanges(*range, size);
  if (!set) return answer;
  // Every range named lies outside the file, which is also the case for any range of an empty
  // file.
  if (set->satisfiable.empty()) {
    answer.status = 416;
    answer.length = 0;
    answer.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return answer;
  }
  // Uses the number named, not the number that fit: "0-0,5000-" on 1000 bytes has one satisfiable
  // range but still gets the whole file.
  if (set->count > 1) return answer;  // several ranges: the whole file
  const auto& only = set->satisfiable.front();
  answer.status = 206;
  answer.offset = only.first;
  // Both ends are inclusive, so 500 to 999 is 500 bytes.
  answer.length = only.last - only.first + 1;
  answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(only.first) + "-" + std::to_string(only.last) +
                                                   "/" + std::to_string(size));
  return answer;
}

std::optional<Reply> FileReply(const Request& request, const std::filesystem::path& path, std::string content_type) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  auto answer = AnswerForFile(request, static_cast<std::uint64_t>(info.st_size), static_cast<std::int64_t>(info.st_mtime));
  Reply reply;
  reply.status = answer.status;
  reply.headers = std::move(answer.headers);
  // The other statuses carry headers alone, so no file or content type is attached.
  if (answer.status == 200 || answer.status == 206) {
    reply.content_type = std::move(content_type);
    reply.file = path;
    reply.file_offset = answer.offset;
    reply.file_length = answer.length;
  }
  return reply;
}

}  // namespace morvanta::host
