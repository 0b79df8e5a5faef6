/*
 * Sends the request for a download and turns the answer into a source the caller can read. Open
 * asks for a range when `from` is above 0 and checks the status and Content-Range before accepting
 * the slice; an unusable range answer leads to one second request, for the whole file. Whichever
 * answer is then in use passes the same success and error page check and moves into the source's
 * stream, which keeps it open. Provider failures come back as none, cancellation as an exception.
 */
#include "library/download_fetcher.h"

#include <charconv>

#include "host/cancellation.h"
#include "host/log.h"
#include "library/download_rules.h"

namespace morvanta::library {
namespace {

// The body of an open answer; releasing it releases the answer.
class ResponseBody final : public host::IReplyStream {
 public:
  explicit ResponseBody(host::HttpResponse response) : response_(std::move(response)) {}
  std::size_t Read(std::span<char> buffer, std::stop_token stop) override { return response_.Read(buffer, stop); }

 private:
  host::HttpResponse response_;
};

class EmptyBody final : public host::IReplyStream {
 public:
  std::size_t Read(std::span<char>, std::stop_token) override { return 0; }
};

std::optional<std::string> MediaType(const host::HttpResponse& response) {
  auto type = response.content_type();
  if (!type) return std::nullopt;
  std::string_view text = *type;
  // Drops parameters: "video/mp4; x=1" becomes "video/mp4". Without a ";" the whole text stays.
  text = text.substr(0, text.find(';'));
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The number must fill the whole text, so "", "12x", "-5" and a value too large for 64 bits all
// give none.
std::optional<int64_t> Whole(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::string OrNone(const std::optional<int64_t>& value) { return value ? std::to_string(*value) : "none"; }

constexpr const char* kStartingOver = "[download] the provider would not carry on from where we stopped; starting over";

}  // namespace

HttpDownloadFetcher::HttpDownloadFetcher(host::HttpClient client) : client_(std::move(client)) {}

HttpDownloadFetcher::ContentRange HttpDownloadFetcher::ParseContentRange(std::string_view text) {
  const ContentRange invalid;
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (!text.starts_with("bytes ")) return invalid;
  text.remove_prefix(6);
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return invalid;
  ContentRange range;
  const std::string_view span = text.substr(0, slash), total = text.substr(slash + 1);
  if (total != "*") {
    const auto value = Whole(total);
    if (!value) return invalid;
    range.total = *value;
  }
  if (span == "*") {
    range.valid = range.total >= 0;
    return range;
  }
  const auto dash = span.find('-');
  if (dash == std::string_view::npos) return invalid;
  const auto first = Whole(span.substr(0, dash)), last = Whole(span.substr(dash + 1));
  if (!first || !last || *last < *first) return invalid;
  // Positions count from 0, so the last one must stay below the total: "bytes 0-499/500" passes,
  // "bytes 0-500/500" does not.
  if (range.total >= 0 && *last >= range.total) return invalid;
  range.first = *first;
  range.last = *last;
  range.valid = true;
  return range;
}

std::optional<DownloadSource> HttpDownloadFetcher::Open(const std::string& url, int64_t from,
                                                        std::optional<int64_t> known_total, std::stop_token cancel) {
  try {
    host::HttpRequest request(url);
    if (from > 0) request.range = host::ByteRange{from, std::nullopt};
    auto response = client_.Send(request, cancel);

    bool restarted = false;
    if (from > 0) {
      const auto header = response.Header("Content-Range");
      const auto range = ParseContentRange(header.value_or(""));
      if (response.status() == 416 && range.valid && range.first < 0 && range.total == from) {
        // The ".part" file already holds the whole file.
        DownloadSource source;
        source.stream = std::make_unique<EmptyBody>();
        source.has_length = true;
        source.total_bytes = from;
        source.resumed_from = from;
        return source;
      }
      const auto length = response.content_length();
      // An absent total or length is no mismatch, but one that is present must agree: "bytes
      // 100-199/500" needs `from` 100 and, if a length is given, 199 - 100 + 1 = 100 bytes.
      const bool honoured = response.status() == 206 && range.valid && range.first == from &&
                            (!known_total || range.total < 0 || range.total == *known_total) &&
                            (!length || range.last - range.first + 1 == *length);
      // A 200 is not asked for again, since it already carries the file from its start; other
      // statuses go on to the check below.
      if (!honoured && (response.status() == 206 || response.status() == 416)) {
        // A slice from elsewhere, or a refusal of a range we cannot use: ask for the whole file.
        host::LogLine(kStartingOver);
        restarted = true;
        response = client_.Send(host::HttpRequest(url), cancel);
      }
    }

    // Read afresh, because `response` may now be the second answer.
    const auto length = response.content_length();
    const auto media_type = MediaType(response);
    if (!response.IsSuccess() ||
        DownloadRules::LooksLikeErrorPage(media_type ? std::optional<std::string_view>(*media_type) : std::nullopt,
                                          length.has_value(), length.value_or(0))) {
      host::LogLine("[download] the provider refused: status=" + std::to_string(response.status()) +
                    " type=" + media_type.value_or("none") + " length=" + OrNone(length));
      return std::nullopt;
    }
    // A 206 that was not honoured has set `restarted`, so one that gets here starts at `from`.
    const bool resumed = from > 0 && !restarted && response.status() == 206;
    DownloadSource source;
    if (resumed) {
      const auto range = ParseContentRange(response.Header("Content-Range").value_or(""));
      source.has_length = true;
      // When the total is "*", the size is the offset plus the rest: `from` 100 and a length of
      // 400 give 500.
      source.total_bytes = range.valid && range.total >= 0 ? range.total : from + length.value_or(0);
      source.resumed_from = from;
    } else {
      source.has_length = length.has_value();
      source.total_bytes = length.value_or(0);
      if (from > 0 && !restarted) host::LogLine(kStartingOver);
    }
    // The answer is moved away here, so its headers and length must be read before this.
    source.stream = std::make_unique<ResponseBody>(std::move(response));
    return source;
  } catch (const host::OperationCancelled&) {
    throw;
  } catch (const host::HttpError& e) {
    // A request broken off by cancelling can surface as an HttpError; it is passed on as a
    // cancellation so the caller does not take it for a provider failure.
    if (cancel.stop_requested()) throw host::OperationCancelled();
    host::LogLine(std::string("[download] the provider did not answer: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace morvanta::library
