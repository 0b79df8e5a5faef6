#pragma once
// Fetches one catalogue list ("player_api.php" with a list action) from an Xtream Codes provider
// and keeps the body as it came, checked and fingerprinted (SyncList), instead of a document
// tree. The request and the classification of what comes back are those of the provider API
// client: a refusal, a time-out, an unreachable host, an empty body and a body that is not JSON
// are answers, not exceptions.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "host/http_client.h"
#include "providers/sync_list.h"

namespace morvanta::providers {

enum class SyncFetchFailure {
  kNone,
  kTimedOut,     // the client's own time-out
  kUnreachable,  // a network failure, or the caller's cancellation
  kRefused,      // a status outside 200–299
  kGarbage,      // not JSON
  kEmpty,        // empty, or the literal null
};

struct SyncFetchResult {
  SyncFetchFailure cause = SyncFetchFailure::kNone;
  std::optional<int> status;  // with kRefused only
  SyncList list;              // with kNone: a list, or another JSON value (list.is_list() false)
  std::string raw_hash;       // with kNone: SHA-256 of the body as it came, lower-case hex
};

// A list body fetched before: the SHA-256 of its bytes as they came, and the list they made.
struct SyncRawMark {
  std::string raw_hash;
  std::string hash;  // SyncList::hash()
  std::size_t count = 0;
  friend bool operator==(const SyncRawMark&, const SyncRawMark&) = default;
};

class SyncListFetch {
 public:
  // `client` is the provider API client (its time-out, decompression and User-Agent apply).
  explicit SyncListFetch(host::HttpClient client) : client_(std::move(client)) {}

  // GET of RequestAddress. A server address that is not an absolute http(s) address fails with
  // host::HttpError before anything is sent; every provider-side outcome is a result.
  // With `before`, a body whose bytes hash as before.raw_hash is not read again: the result's
  // list is SyncList::Known(before.hash, before.count).
  SyncFetchResult Fetch(std::string_view server_url, std::string_view username, std::string_view password,
                        std::string_view action, std::stop_token stop = {}, const SyncRawMark* before = nullptr) const;

  // The server address without trailing "/", then "/player_api.php?username=…&password=…&action=…",
  // each value percent-encoded (upper-case hex).
  static std::string RequestAddress(std::string_view server_url, std::string_view username, std::string_view password,
                                    std::string_view action);

 private:
  host::HttpClient client_;
};

}  // namespace morvanta::providers
