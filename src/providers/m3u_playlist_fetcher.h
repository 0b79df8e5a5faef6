#pragma once
// Downloads a playlist with the playlist client (60 s time-out, decompression, provider User-Agent).
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "host/http_client.h"

namespace morvanta::providers {

class IPlaylistFetcher {
 public:
  virtual ~IPlaylistFetcher() = default;
  // The playlist at `address` reduced to what makes its entries, read as it arrives: "#EXTM3U"
  // and each entry's "#EXTINF" and address lines (M3uReader::NextLines: UTF-8 whatever the
  // declared charset, bad bytes as U+FFFD), or "" when the body holds neither "#EXTM3U" nor
  // "#EXTINF" anywhere. Its entries, and whether it looks like a playlist, are those of the
  // whole body. Throws host::HttpError: Status for an answer outside 200–299, TimedOut for the
  // client's time-out, Network (also for a body past the list limit or a line longer than
  // kMaxLineBytes), BadAddress or UnsupportedScheme; host::OperationCancelled when `stop` fires.
  virtual std::string Fetch(std::string_view address, std::stop_token stop) = 0;

  // The longest line a fetched playlist may have.
  static constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;
};

class HttpPlaylistFetcher final : public IPlaylistFetcher {
 public:
  explicit HttpPlaylistFetcher(host::HttpClient client) : client_(std::move(client)) {}
  std::string Fetch(std::string_view address, std::stop_token stop) override;

 private:
  host::HttpClient client_;
};

}  // namespace morvanta::providers
