#include "providers/provider_identity.h"

#include <algorithm>
#include <chrono>
#include <optional>

namespace morvanta::providers {

void ProviderIdentity::Apply(host::HttpClient& client) {
  auto& headers = client.default_headers();
  const bool has_one = std::any_of(headers.begin(), headers.end(), [](const auto& header) {
    return host::EqualsIgnoreCase(header.first, "User-Agent");
  });
  if (!has_one) headers.emplace_back("User-Agent", std::string(kUserAgent));
}

void ProviderIdentity::ConfigureClients(host::HttpClientFactory& factory,
                                        std::shared_ptr<host::ProviderPeers> peers) {
  using std::chrono::seconds;
  using Names = host::HttpClientNames;
  struct Row {
    std::string_view name;
    std::optional<std::chrono::milliseconds> timeout;
    bool decompress;
    bool follow_redirects;
    std::optional<std::chrono::seconds> stall_limit = std::nullopt;
    bool image = false;
  };
  // The ratings service's unnamed client keeps the default time-out here; it sets its own.
  const Row rows[] = {
      {Names::kLiveUpstream, std::nullopt, true, true},
      // Image redirects are followed one hop at a time by the fetcher, which checks each target.
      // Picture addresses come from catalogues and need no token at the local image route, so
      // this client never connects to this machine itself.
      {Names::kImageFetcher, seconds(15), false, false, std::nullopt, true},
      {Names::kPlaylistFetcher, seconds(60), true, true},
      {Names::kUnnamed, host::HttpClientOptions{}.timeout, true, true},
      {Names::kXtreamApi, seconds(30), true, true},
      // No overall time-out for films; a connection that stalls for 2 minutes ends instead.
      {Names::kDownloadFetcher, std::nullopt, false, true, seconds(120)},
      {Names::kEdgeResolver, seconds(3), false, false},
  };
  for (const auto& row : rows) {
    host::HttpClientOptions options;
    options.timeout = row.timeout;
    options.decompress = row.decompress;
    options.follow_redirects = row.follow_redirects;
    options.stall_limit = row.stall_limit;
    if (row.image) {
      options.peers = host::PeerPolicy::kNotThisMachine;
    } else if (peers) {
      options.peers = host::PeerPolicy::kNotThisMachine;
      options.provider_peers = peers;
    }
    // Live segments are read straight from the provider's connection, which then serves the next.
    options.body_sockets = row.name == Names::kLiveUpstream;
    factory.Configure(row.name, options, &ProviderIdentity::Apply);
  }
  if (peers) {
    // Guide files: the defaults, no User-Agent, and the provider peer rule.
    host::HttpClientOptions guide;
    guide.peers = host::PeerPolicy::kNotThisMachine;
    guide.provider_peers = std::move(peers);
    factory.Configure(Names::kEpg, guide);
  }
}

}  // namespace morvanta::providers
