/*
 * Fetches playlists over HTTP from a fake provider and checks the text that comes back, which is a
 * reduced playlist rather than the raw body. The fixture sets up the named clients once per test,
 * and each fetcher is built around a client taken from that factory. Successful replies are
 * compared as text or parsed again into entries; failures have to arrive as HttpError.
 */
#include "providers/m3u_playlist_fetcher.h"

#include <gtest/gtest.h>

#include "host/http_client_factory.h"
#include "providers/m3u_parser.h"
#include "providers/provider_identity.h"
#include "support/fake_provider.h"

namespace morvanta::providers {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;
using testing::FakeReply;

class PlaylistFetcherTest : public ::testing::Test {
 protected:
  // Clients have to be configured before the first CreateClient call, so that the playlist client
  // carries its user agent and timeout.
  PlaylistFetcherTest() { ProviderIdentity::ConfigureClients(factory_); }
  HttpPlaylistFetcher Fetcher() { return HttpPlaylistFetcher(factory_.CreateClient(host::HttpClientNames::kPlaylistFetcher)); }

  host::HttpClientFactory factory_;
  FakeProvider provider_;
};

TEST_F(PlaylistFetcherTest, KeepsTheEntriesOfBodiesReadAsUtf8WhateverTheyDeclare) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string text;
  };
  // The plain body is copied for the later comparison; the reply itself is then marked gzip and
  // has to yield the same entries through the fetcher.
  FakeReply compressed = FakeReply::Fixture("m3u/playlist-parser_base.m3u", "audio/x-mpegurl");
  const std::string fixture = compressed.body;
  compressed.encoding = "gzip";
  // The result opens with "#EXTM3U" even if the body had no header, and keeps only each EXTINF
  // line with its address, trimmed and ended by "\n". The byte E9 becomes U+FFFD despite the
  // declared charset. A bare header gives just the header, and a page without any marker gives an
  // empty text.
  const Case cases[] = {
      {"latin-1 declared as such", FakeReply::Text("#EXTINF:-1,Caf\xE9\nhttp://x/1", "audio/x-mpegurl; charset=ISO-8859-1"),
       "#EXTM3U\n#EXTINF:-1,Caf\xEF\xBF\xBD\nhttp://x/1\n"},
      {"byte-order mark, comments and blanks dropped",
       FakeReply::Text("\xEF\xBB\xBF#EXTM3U\n\n#EXTVLCOPT:x\n #EXTINF:-1 tvg-id=\"a\",A \r\nhttp://x/1\nhttp://x/2\n",
                       "audio/x-mpegurl"),
       "#EXTM3U\n#EXTINF:-1 tvg-id=\"a\",A\nhttp://x/1\n"},
      {"a header and nothing listed", FakeReply::Text("#EXTM3U\n", "audio/x-mpegurl"), "#EXTM3U\n"},
      {"no playlist at all", FakeReply::Html(), ""},
  };
  auto fetcher = Fetcher();
  for (const auto& c : cases) {
    provider_.Route("/list.m3u", c.reply);
    EXPECT_EQ(fetcher.Fetch(provider_.Url("/list.m3u"), {}), c.text) << c.name;
  }
  EXPECT_EQ(provider_.LastRequest().Header("User-Agent"), "VadeDazizi/1.0");

  // What was fetched reads back as the fixture's entries.
  provider_.Route("/list.m3u", compressed);
  const std::string text = fetcher.Fetch(provider_.Url("/list.m3u"), {});
  const std::vector<M3uEntry> read(M3uParser::Parse(text).begin(), M3uParser::Parse(text).end());
  const std::vector<M3uEntry> expected(M3uParser::Parse(fixture).begin(), M3uParser::Parse(fixture).end());
  // The fixed count keeps two empty lists from passing as equal.
  EXPECT_EQ(read.size(), 6u);
  EXPECT_EQ(read, expected);
}

TEST_F(PlaylistFetcherTest, FailuresReachTheCaller) {
  provider_.Route("/gone.m3u", FakeReply::Html(404));
  auto fetcher = Fetcher();
  // Caught by hand because kind, status and message are all examined; ADD_FAILURE covers the case
  // where nothing is thrown. The message must not repeat the password from the query.
  try {
    fetcher.Fetch(provider_.Url("/gone.m3u?username=u&password=secret"), {});
    ADD_FAILURE() << "no failure";
  } catch (const host::HttpError& error) {
    EXPECT_EQ(error.kind(), host::HttpFailure::Status);
    EXPECT_EQ(error.status(), 404);
    EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos) << error.what();
  }

  provider_.Route("/slow.m3u", FakeReply::Silent());
  // The timeout is shortened before the client moves into the fetcher, so a silent provider ends
  // the wait after 200 ms.
  auto client = factory_.CreateClient(host::HttpClientNames::kPlaylistFetcher);
  client.SetTimeout(200ms);
  HttpPlaylistFetcher impatient(std::move(client));
  try {
    impatient.Fetch(provider_.Url("/slow.m3u"), {});
    ADD_FAILURE() << "no failure";
  } catch (const host::HttpError& error) {
    EXPECT_EQ(error.kind(), host::HttpFailure::TimedOut);
  }
  EXPECT_THROW(fetcher.Fetch("file:///etc/passwd", {}), host::HttpError);
}

}  // namespace
}  // namespace morvanta::providers
