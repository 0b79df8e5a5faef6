#pragma once
// The Xtream Codes API client: every call to a provider's "player_api.php" goes through Fetch, and
// whatever happens comes back as an XtreamAnswer, never as an exception.
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/http_client.h"
#include "providers/xtream_answer.h"

namespace morvanta::providers {

// Extra query pairs of a call, in the order they are sent.
using XtreamPairs = std::vector<std::pair<std::string, std::string>>;

class IXtreamApi {
 public:
  virtual ~IXtreamApi() = default;

  // GETs `server_url` (trailing "/" removed) + "/player_api.php?username=…&password=…&action=…"
  // followed by the extra pairs, every key and value percent-encoded (upper-case hex), and waits
  // for the whole body. Answers: Refused with the status outside 200–299; Empty, Garbage or Ok by
  // the body (Parse); TimedOut on the client's own time-out; Unreachable on a network failure,
  // an address that is not http or https, or the caller's cancellation. Throws
  // std::invalid_argument, before sending anything, when `server_url` is not an absolute address.
  // Safe to call from any number of threads at once.
  virtual XtreamAnswer Fetch(std::string_view server_url, std::string_view username, std::string_view password,
                             std::string_view action, const XtreamPairs& extra, std::stop_token stop) = 0;
};

class XtreamApi final : public IXtreamApi {
 public:
  // `client` is the provider API client (30 s, decompression, provider User-Agent).
  explicit XtreamApi(host::HttpClient client) : client_(std::move(client)) {}

  XtreamAnswer Fetch(std::string_view server_url, std::string_view username, std::string_view password,
                     std::string_view action, const XtreamPairs& extra, std::stop_token stop) override;

  // Classifies a body read as text: white space at both ends and leading U+FEFF removed; nothing
  // left or "null" → Empty; not standard JSON, or nested deeper than 64 levels → Garbage; else Ok.
  static XtreamAnswer Parse(std::string_view body);

 private:
  host::HttpClient client_;
};

}  // namespace morvanta::providers
