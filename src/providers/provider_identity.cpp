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

void ProviderIdentity::ConfigureClients(host::HttpClientFactory& factory) {
  using std::chrono::seconds;
  using Names = host::HttpClientNames;
  struct Row {
    std::string_view name;
    std::optional<std::chrono::milliseconds> timeout;
    bool decompress;
    bool follow_redirects;
  };
  // The ratings service's unnamed client keeps the default time-out here; it sets its own.
  const Row rows[] = {
      {Names::kLiveUpstream, std::nullopt, true, true},
      {Names::kImageFetcher, seconds(15), false, true},
      {Names::kPlaylistFetcher, seconds(60), true, true},
      {Names::kUnnamed, host::HttpClientOptions{}.timeout, true, true},
      {Names::kXtreamApi, seconds(30), true, true},
      {Names::kDownloadFetcher, std::nullopt, false, true},
      {Names::kEdgeResolver, seconds(3), false, false},
  };
  for (const auto& row : rows) {
    host::HttpClientOptions options;
    options.timeout = row.timeout;
    options.decompress = row.decompress;
    options.follow_redirects = row.follow_redirects;
    factory.Configure(row.name, options, &ProviderIdentity::Apply);
  }
}

}  // namespace morvanta::providers
