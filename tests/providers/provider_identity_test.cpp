/*
 * Checks the settings that provider clients get from one shared configuration: user agent,
 * timeouts, decompression, redirects and which peers they may reach. ConfigureClients registers
 * the settings by name in a factory, and CreateClient then hands out clients that carry them. The
 * last test sends real requests to a fake provider, to show what the redirect setting does to the
 * response a caller sees.
 */
#include "providers/provider_identity.h"

#include <gtest/gtest.h>

#include "support/fake_provider.h"

namespace morvanta::providers {
namespace {

using namespace std::chrono_literals;
using Names = host::HttpClientNames;

TEST(ProviderIdentity, AddsTheUserAgentOnlyWhenNoneIsSet) {
  host::HttpClientFactory factory;
  auto bare = factory.CreateClient("bare");
  ProviderIdentity::Apply(bare);
  // Applying twice must leave a single header, so a client may pass through here more than once.
  ProviderIdentity::Apply(bare);
  EXPECT_EQ(bare.default_headers(), (host::HeaderList{{"User-Agent", "VadeDazizi/1.0"}}));

  auto own = factory.CreateClient("own");
  // The lower-case spelling is deliberate: header names compare without regard to case, so an
  // existing "user-agent" keeps its value and no second one is added.
  own.default_headers().emplace_back("user-agent", "Other/3");
  ProviderIdentity::Apply(own);
  EXPECT_EQ(own.default_headers(), (host::HeaderList{{"user-agent", "Other/3"}}));
}

TEST(ProviderIdentity, ConfiguresEachNamedProviderClient) {
  host::HttpClientFactory factory;
  ProviderIdentity::ConfigureClients(factory);
  struct Case {
    std::string_view name;
    std::optional<std::chrono::milliseconds> timeout;
    bool decompress, follow, user_agent;
    std::optional<std::chrono::seconds> stall_limit = std::nullopt;
    host::PeerPolicy peers = host::PeerPolicy::kAnyPeer;
  };
  // An empty timeout means no overall limit. The download client pairs that with a stall limit of
  // 120 s, so its length is open but its silence is not. Only the image client restricts its
  // peers, and the kEpg client is the one here without a user agent.
  const Case cases[] = {
      {Names::kLiveUpstream, std::nullopt, true, true, true},
      {Names::kImageFetcher, 15s, false, false, true, std::nullopt, host::PeerPolicy::kNotThisMachine},
      {Names::kPlaylistFetcher, 60s, true, true, true},
      {Names::kUnnamed, 100s, true, true, true},
      {Names::kXtreamApi, 30s, true, true, true},
      {Names::kDownloadFetcher, std::nullopt, false, true, true, 120s},
      {Names::kEdgeResolver, 3s, false, false, true},
      {Names::kEpg, 100s, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto client = factory.CreateClient(c.name);
    EXPECT_EQ(client.options().timeout, c.timeout);
    EXPECT_EQ(client.options().decompress, c.decompress);
    EXPECT_EQ(client.options().follow_redirects, c.follow);
    EXPECT_EQ(client.options().default_headers.size(), c.user_agent ? 1u : 0u);
    EXPECT_EQ(client.options().stall_limit, c.stall_limit);
    EXPECT_EQ(client.options().peers, c.peers);
  }
}

TEST(ProviderIdentity, EdgeResolverAndImageFetcherSeeRedirectsTheDownloadFetcherFollows) {
  testing::FakeProvider provider;
  // The target must stay unvisited: the edge client returns the 302 itself, with the Location,
  // token included, as the provider sent it.
  provider.Route("/stream", testing::FakeReply::Redirect("http://127.0.0.1:1/edge/stream.ts?token=t"));
  provider.Route("/image", testing::FakeReply::Redirect("/real.png"));
  provider.Route("/real.png", testing::FakeReply::Text("png", "image/png"));
  host::HttpClientFactory factory;
  ProviderIdentity::ConfigureClients(factory);

  auto edge = factory.CreateClient(Names::kEdgeResolver).Send(provider.Url("/stream"));
  EXPECT_EQ(edge.status(), 302);
  EXPECT_EQ(edge.Header("Location"), "http://127.0.0.1:1/edge/stream.ts?token=t");

  // The image client never reaches this machine; the test policy lets it reach the fake provider.
  auto image_options = factory.CreateClient(Names::kImageFetcher).options();
  // `image_options` is a copy, so opening the peer policy affects only the client built from it on
  // the next line. Its redirect setting and user agent remain the configured ones.
  image_options.peers = host::PeerPolicy::kAnyPeer;
  auto image = host::HttpClient(host::NewHttpConnectionPool(), image_options).Send(provider.Url("/image"));
  EXPECT_EQ(image.status(), 302);
  EXPECT_EQ(image.Header("Location"), "/real.png");
  EXPECT_EQ(provider.LastRequest().Header("User-Agent"), "VadeDazizi/1.0");

  // The same route now answers 200 with the body of /real.png, so the relative Location was
  // resolved and followed. The last recorded request is the second hop, which shows that the user
  // agent is sent there too.
  auto download = factory.CreateClient(Names::kDownloadFetcher).Send(provider.Url("/image"));
  EXPECT_EQ(download.status(), 200);
  EXPECT_EQ(download.ReadAll(), "png");
  EXPECT_EQ(provider.LastRequest().Header("User-Agent"), "VadeDazizi/1.0");
}

}  // namespace
}  // namespace morvanta::providers
