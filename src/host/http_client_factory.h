#pragma once
// Makes the outgoing HTTP clients. Each named client is configured once, at start-up (time-out,
// redirects, decompression, default headers); every CreateClient call then hands out a new client
// with that configuration over the factory's one pool of keep-alive connections.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "host/http_client.h"

namespace morvanta::host {

// The names under which the provider clients are configured.
struct HttpClientNames {
  static constexpr std::string_view kLiveUpstream = "live_upstream";
  static constexpr std::string_view kImageFetcher = "image_fetcher";
  static constexpr std::string_view kPlaylistFetcher = "playlist_fetcher";
  static constexpr std::string_view kUnnamed = "";  // the ratings service's client
  static constexpr std::string_view kXtreamApi = "xtream_api";
  static constexpr std::string_view kDownloadFetcher = "download_fetcher";
  static constexpr std::string_view kEdgeResolver = "edge_resolver";
  static constexpr std::string_view kEpg = "epg";  // guide files; nothing configures it
};

class HttpClientFactory {
 public:
  using Configurator = std::function<void(HttpClient&)>;

  HttpClientFactory();

  // Every later CreateClient(`name`) starts from `options` and then runs `configure` on the new
  // client (for instance to add the provider User-Agent). Configuring a name again replaces it.
  void Configure(std::string_view name, HttpClientOptions options, Configurator configure = {});

  // A new client. A name nobody configured gets the defaults: a 100 s time-out, redirects
  // followed, no decompression, no default headers (so no User-Agent).
  HttpClient CreateClient(std::string_view name = HttpClientNames::kUnnamed) const;

 private:
  struct Entry {
    HttpClientOptions options;
    Configurator configure;
  };
  std::shared_ptr<HttpConnectionPool> pool_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace morvanta::host
