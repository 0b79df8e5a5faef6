#pragma once
// Downloads a playlist with the playlist client (60 s time-out, decompression, provider User-Agent).
#include <stop_token>
#include <string>
#include <string_view>

#include "host/http_client.h"

namespace morvanta::providers {

class IPlaylistFetcher {
 public:
  virtual ~IPlaylistFetcher() = default;
  // The playlist body at `address`, decoded by M3uParser::Decode (UTF-8 whatever the declared
  // charset; bad bytes as U+FFFD; a byte-order mark kept). Throws host::HttpError: Status for an
  // answer outside 200–299, TimedOut for the client's time-out, Network, BadAddress or
  // UnsupportedScheme; host::OperationCancelled when `stop` fires.
  virtual std::string Fetch(std::string_view address, std::stop_token stop) = 0;
};

class HttpPlaylistFetcher final : public IPlaylistFetcher {
 public:
  explicit HttpPlaylistFetcher(host::HttpClient client) : client_(std::move(client)) {}
  std::string Fetch(std::string_view address, std::stop_token stop) override;

 private:
  host::HttpClient client_;
};

}  // namespace morvanta::providers
