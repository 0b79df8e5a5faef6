/*
 * Makes one call to a provider's API and turns its result into an XtreamAnswer. Fetch builds the
 * address, sends the request, decodes the reply's bytes to text and hands a successful reply to
 * Parse, which sorts the text into a payload, Empty or Garbage. Time-outs, network failures and
 * cancellation become failed answers, while a bad address is thrown to the caller. No state is
 * kept here between calls.
 */
#include "providers/xtream_api.h"

#include <stdexcept>

#include "host/cancellation.h"
#include "host/http_client_text.h"
#include "host/reply_limits.h"
#include "host/surrogate_escapes.h"
#include "host/url.h"
#include "providers/sync_list_fetch.h"

namespace morvanta::providers {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// Deeper documents are refused: every reader of a payload may walk it recursively.
constexpr int kMaxNesting = 64;

// Counts brackets in one pass without recursion, so the check itself cannot exhaust the stack.
// Closers lower the count, so siblings do not add up: "[[],[]]" reaches 2. A depth of 64 passes;
// the 65th open bracket is refused.
bool NestedTooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so the escaped quote in "a\"[" does not end
      // the string and its bracket is not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::string RequestUrl(std::string_view server_url, std::string_view username, std::string_view password,
                       std::string_view action, const XtreamPairs& extra) {
  std::string url = SyncListFetch::RequestAddress(server_url, username, password, action);
  for (const auto& [key, value] : extra) {
    url += '&';
    url += host::PercentEncode(key);
    url += '=';
    url += host::PercentEncode(value);
  }
  return url;
}

}  // namespace

XtreamAnswer XtreamApi::Parse(std::string_view body) {
  std::string_view text = host::TrimWhiteSpace(body);
  while (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  if (text.empty()) return XtreamAnswer::Failed(XtreamFailure::Empty);
  // Must come before the parse, so that text nested too deep never reaches the JSON parser.
  if (NestedTooDeep(text)) return XtreamAnswer::Failed(XtreamFailure::Garbage);
  // A lone surrogate escape would make the whole answer unreadable: it becomes U+FFFD.
  std::string repaired;
  if (host::CountLoneSurrogateEscapes(text) > 0) {
    repaired.assign(text);
    host::RepairLoneSurrogateEscapes(repaired);
    // `text` now views `repaired`, which therefore has to outlive the parse below.
    text = repaired;
  }
  SpelledJson parsed = NumberSpellings::Parse(text);
  if (!parsed.value) return XtreamAnswer::Failed(XtreamFailure::Garbage);
  if (parsed.value->is_null()) return XtreamAnswer::Failed(XtreamFailure::Empty);
  return XtreamAnswer::Ok(std::move(parsed));
}

XtreamAnswer XtreamApi::Fetch(std::string_view server_url, std::string_view username, std::string_view password,
                              std::string_view action, const XtreamPairs& extra, std::stop_token stop) {
  // Checked outside the try block: a bad server address reaches the caller as an exception, not as
  // a failed answer.
  if (!host::ParseAbsoluteUrl(server_url))
    throw std::invalid_argument("The provider's server address is not an absolute address");
  const std::string url = RequestUrl(server_url, username, password, action, extra);
  try {
    host::HttpRequest request(url);
    request.max_body = host::MaxReplyBytes(host::ReplyKind::kApi);
    request.account_address = std::string(server_url);
    auto response = client_.Send(request, stop);
    // The body is read before the status is looked at, so a refusal whose body breaks off is
    // reported as the read failure, not as Refused.
    const std::string bytes = response.ReadAll(stop);
    if (!response.IsSuccess()) return XtreamAnswer::Failed(XtreamFailure::Refused, response.status());
    const auto content_type = response.content_type();
    return Parse(host::DecodeBodyText(bytes, content_type ? std::optional<std::string_view>(*content_type) : std::nullopt));
  } catch (const host::OperationCancelled&) {
    return XtreamAnswer::Failed(XtreamFailure::Unreachable);
  } catch (const host::HttpError& error) {
    switch (error.kind()) {
      case host::HttpFailure::TimedOut:
        // The client's own time-out, unless the caller had cancelled by then.
        return XtreamAnswer::Failed(stop.stop_requested() ? XtreamFailure::Unreachable : XtreamFailure::TimedOut);
      case host::HttpFailure::Network:
      case host::HttpFailure::UnsupportedScheme:
      case host::HttpFailure::RefusedPeer:
        return XtreamAnswer::Failed(XtreamFailure::Unreachable);
      case host::HttpFailure::BadAddress:
      case host::HttpFailure::Status:
        throw;
    }
    throw;
  }
}

}  // namespace morvanta::providers
