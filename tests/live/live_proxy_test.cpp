/*
 * These tests call LiveProxy directly, with no server in front of it, and check the outcome, the
 * "[live] " log lines and how many upstream responses remain open. Requests go through a recording
 * wrapper around a real HTTP client to a fake provider on loopback. The fixture's one signer both
 * builds the proxy URLs in rewritten playlists and decodes them again, so expectations can be
 * written as provider addresses. The last test needs none of this and checks the log excerpt
 * alone.
 */
#include "live/live_proxy.h"

#include <gtest/gtest.h>

#include <thread>

#include "host/cancellation.h"
#include "live/stream_token_signer.h"
#include "live_proxy_test_support.h"
#include "recording_upstream.h"
#include "support/fake_live_hls.h"
#include "support/fake_provider.h"

namespace morvanta::live {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSigningSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The order of the members matters: upstream_ is built from real_, and signer_ from clock_, so
// each must come after what it uses.
class LiveProxyTest : public ::testing::Test {
 protected:
  testing::FakeLiveHls& Provider() { return provider_; }
  testing::FakeLiveHls provider_;  // declared first: it outlives the proxy's upstream
  HttpLiveUpstream real_{ProviderClients().CreateClient(host::HttpClientNames::kLiveUpstream)};
  // Budgets() still reports what LiveProxy asked for (15s or 30s in the tests below), while the
  // request itself runs out after 700 ms.
  RecordingUpstream upstream_{real_, 700ms};  // budgets shortened so that time-outs come quickly
  // No test here moves the clock, which lets the rewrite test expect a literal e= value.
  host::ManualClock clock_;
  StreamTokenSigner signer_{std::string(kSigningSecret), clock_};
  // LoadPlaylist calls this for the addresses it rewrites. It captures the fixture and signs with
  // signer_, the same signer that Decoded reads with.
  AddressMapper mapper_ = [this](const std::string& address) {
    return ProxyAddress::ForAddress(signer_, "http://127.0.0.1:8765", address);
  };
  // Captures from the start of the test. Where the lines of a single call matter, a test opens a
  // CapturedLines of its own.
  CapturedLines log_;

  std::string Url(std::string_view path) { return Provider().Url(path); }
  // The provider addresses behind the proxy URLs of a rewritten playlist, one per line ("" for
  // lines that are not proxy URLs).
  std::vector<std::string> Decoded(const std::string& playlist) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // With <=, the text after the last newline counts as a line even when empty: "a\n" gives two
    // entries. A missing newline is capped to the playlist's size, which ends the loop.
    while (start <= playlist.size()) {
      const auto end = std::min(playlist.find('\n', start), playlist.size());
      const std::string line = playlist.substr(start, end - start);
      const auto u = line.find("?u=");
      if (line.starts_with("http://127.0.0.1:8765/api/streams/") && u != std::string::npos) {
        const auto amp = line.find('&', u);
        // Skips the three characters of "?u=" and stops before the "&": with u at 34 and amp at
        // 50, 13 characters from position 37 are taken. Without an "&", substr stops at the end of
        // the line.
        out.push_back(signer_.DecodeUrl(line.substr(u + 3, amp - u - 3)));
      } else {
        // The placeholder keeps one entry per line, so a comparison also checks where each address
        // stands.
        out.push_back("");
      }
      start = end + 1;
    }
    return out;
  }
};

TEST_F(LiveProxyTest, EachFailureGivesItsKeyAndOneLine) {
  testing::FakeLiveHls& provider = Provider();
  provider.Route("/to-file.m3u8", {302, "", {{"Location", "file:///etc/passwd"}}, "", testing::LiveReply::Mode::kWhole});
  const std::string unreachable =
      "http://127.0.0.1:" + std::to_string(testing::FakeProvider::UnusedPort()) + "/live/u/p/1.m3u8?token=secret";
  struct Case {
    std::string address;
    std::string_view key, line_start;
  };
  const std::string host = "http://127.0.0.1/";
  // The key depends on how far the request got. A 404 means not broadcasting, a body that is no
  // playlist or exceeds 8388608 bytes (8 * 1024 * 1024) means an unexpected address, and a failed
  // request or a stalled body means unreachable. Lines are compared by their beginning, as some
  // end in error text.
  const Case cases[] = {
      {Url("/missing.m3u8"), LiveProxy::kChannelNotBroadcasting,
       "[live] playlist http://127.0.0.1/missing.m3u8 refused with status 404"},
      {Url("/html.m3u8"), LiveProxy::kAddressUnexpected,
       "[live] playlist http://127.0.0.1/html.m3u8 was not a playlist: 131 bytes from http://127.0.0.1/html.m3u8, "
       "starting \"Panel Service unavailable Try again later.\""},
      {Url("/huge.m3u8"), LiveProxy::kAddressUnexpected,
       "[live] playlist http://127.0.0.1/huge.m3u8 was not a playlist: more than 8388608 bytes from"},
      {Url("/stalled.m3u8"), LiveProxy::kChannelUnreachable, "[live] playlist http://127.0.0.1/stalled.m3u8 failed: "},
      {Url("/stalled-body.m3u8"), LiveProxy::kChannelUnreachable,
       "[live] playlist http://127.0.0.1/stalled-body.m3u8 was cut short: "},
      {unreachable, LiveProxy::kChannelUnreachable, "[live] playlist http://127.0.0.1/…/1.m3u8 failed: "},
      {Url("/to-file.m3u8"), LiveProxy::kChannelUnreachable, "[live] playlist http://127.0.0.1/to-file.m3u8 failed: "},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so that the count of one below covers this call alone.
    CapturedLines lines;
    const PlaylistOutcome outcome = LiveProxy::LoadPlaylist(upstream_, c.address, mapper_, {});
    EXPECT_EQ(outcome, (PlaylistOutcome{502, std::string(c.key), std::nullopt})) << c.address;
    const auto logged = lines.StartingWith("[live] ");
    ASSERT_EQ(logged.size(), 1u) << c.address;
    EXPECT_TRUE(logged[0].starts_with(c.line_start)) << logged[0];
    EXPECT_EQ(logged[0].find('?'), std::string::npos) << logged[0];
    EXPECT_EQ(logged[0].find("secret"), std::string::npos) << logged[0];
    // A failure has to release its response as well.
    EXPECT_EQ(upstream_.Open(), 0) << c.address;
  }
  for (auto budget : upstream_.Budgets()) EXPECT_EQ(budget, 15s);
}

TEST_F(LiveProxyTest, RewritesEveryAddressIntoSignedLocalOnes) {
  const PlaylistOutcome outcome = LiveProxy::LoadPlaylist(upstream_, Url("/tv/master.m3u8"), mapper_, {});
  ASSERT_EQ(outcome.status, 200) << outcome.detail.value_or("");
  const std::string& body = *outcome.body;
  EXPECT_EQ(body.find(std::to_string(Provider().Port())), std::string::npos) << "a provider address remains";
  EXPECT_EQ(body.find('\r'), std::string::npos);
  const std::string origin = Provider().Url("");
  // One entry per line of the rewritten playlist. Decoded gives "" for a tag and for an emptied
  // address alike, hence the separate checks on the body further down.
  const std::vector<std::string> expected = {
      "",
      "",
      "",  // the session key stays as it was
      "",  // the MEDIA line keeps its tag; its address is checked below
      "",
      origin + "/tv/low/index.m3u8",
      "",
      origin + "/live/index.m3u8",
      "",
      origin + "/alt/index.m3u8?quality=hd",
      "",
      origin + "/live/index.m3u8",
      "",
      origin + "/tv/legacy/list.M3U",
      "",
      "",
      "",  // "file:" comes out empty
      "",
      "",  // "ftp:" too
  };
  EXPECT_EQ(Decoded(body), expected);
  EXPECT_NE(body.find("#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"session.key\""), std::string::npos);
  // Decoded only looks at lines that begin with a proxy URL, so an address inside a tag is
  // searched for in its encoded form.
  EXPECT_NE(body.find("URI=\"http://127.0.0.1:8765/api/streams/variant.m3u8?u=" +
                      signer_.EncodeUrl(origin + "/tv/audio/en.m3u8")),
            std::string::npos);
  EXPECT_NE(body.find("/api/streams/variant.m3u8?u=" + signer_.EncodeUrl(origin + "/tv/low/index.m3u8") + "&e=1700014400&t="),
            std::string::npos);
  // If the body had no newline, npos + 1 would wrap to 0 and the whole body would be compared.
  EXPECT_EQ(body.substr(body.rfind('\n') + 1), "");  // "ftp:" is the last line and it is empty
  EXPECT_EQ(upstream_.Open(), 0);
  EXPECT_TRUE(log_.StartingWith("[live] ").empty());
}

TEST_F(LiveProxyTest, KeyMapAndRedirectedPlaylistsResolveAgainstWhereTheyCameFrom) {
  const std::string origin = Provider().Url("");
  auto keyed = LiveProxy::LoadPlaylist(upstream_, Url("/tv/keyed.m3u8"), mapper_, {});
  ASSERT_EQ(keyed.status, 200);
  // Names without a leading slash resolve against the playlist's folder /tv/, and "/keys/open"
  // against the host. Keys and the init map use the segment route too.
  for (std::string_view address : {"/tv/init.mp4", "/tv/keys/k1.bin", "/tv/seg7.m4s", "/keys/open", "/tv/seg8.m4s"})
    EXPECT_NE(keyed.body->find("/api/streams/segment?u=" + signer_.EncodeUrl(origin + std::string(address))),
              std::string::npos)
        << address;
  // Attributes after the rewritten URI must survive. The next two checks cover tags that stay as
  // they are: one in lower case and one without a URI.
  EXPECT_NE(keyed.body->find("\",IV=0x0123"), std::string::npos);
  EXPECT_NE(keyed.body->find("#ext-x-key:METHOD=AES-128,URI=\"lower.bin\""), std::string::npos);
  EXPECT_NE(keyed.body->find("\n#EXT-X-KEY:METHOD=NONE\n"), std::string::npos);

  // The base is the address the redirect ended at, so segments belong under /moved/live/ and not
  // under /redirect/.
  auto redirected = LiveProxy::LoadPlaylist(upstream_, Url("/redirect/index.m3u8"), mapper_, {});
  ASSERT_EQ(redirected.status, 200);
  const auto addresses = Decoded(*redirected.body);
  int segments = 0;
  for (const auto& address : addresses) {
    if (address.empty()) continue;
    EXPECT_TRUE(address.starts_with(origin + "/moved/live/seg-")) << address;
    ++segments;
  }
  // Without this count the loop would also pass on a playlist with no addresses.
  EXPECT_EQ(segments, 4);

  // A carriage return left on a line would end up inside the encoded address, and a byte order
  // mark must not keep the text from being recognised as a playlist.
  for (std::string_view path : {"/tv/crlf.m3u8", "/tv/bom.m3u8"}) {
    auto outcome = LiveProxy::LoadPlaylist(upstream_, Url(path), mapper_, {});
    ASSERT_EQ(outcome.status, 200) << path;
    EXPECT_EQ(outcome.body->find('\r'), std::string::npos);
    EXPECT_NE(outcome.body->find(signer_.EncodeUrl(origin + "/tv/seg1.ts")), std::string::npos) << path;
  }
}

TEST_F(LiveProxyTest, TheCallersCancellationPropagatesWithoutOutcomeOrLine) {
  // Avoids the 700 ms budget of upstream_, which would run out only half a second after the
  // cancellation at 200 ms.
  HttpLiveUpstream upstream{ProviderClients().CreateClient(host::HttpClientNames::kLiveUpstream)};
  for (std::string_view path : {"/stalled.m3u8", "/stalled-body.m3u8"}) {
    std::stop_source source;
    // The thread uses source by reference, so source is declared first; the jthread joins at the
    // end of each round before source goes away.
    std::jthread canceller([&] {
      std::this_thread::sleep_for(200ms);
      source.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(LiveProxy::LoadPlaylist(upstream, Url(path), mapper_, source.get_token()), host::OperationCancelled);
    // Five seconds is well below the 15s budget of a playlist, so a cancellation that went
    // unnoticed would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  // A stop requested beforehand must throw even for addresses that would answer normally.
  std::stop_source source;
  source.request_stop();
  EXPECT_THROW(LiveProxy::OpenSegment(upstream, Url("/live/seg-1.ts"), source.get_token()), host::OperationCancelled);
  EXPECT_THROW(LiveProxy::AnswersPlaylist(upstream, Url("/live/index.m3u8"), source.get_token()),
               host::OperationCancelled);
  EXPECT_TRUE(log_.StartingWith("[live] ").empty());
}

TEST_F(LiveProxyTest, SegmentsOpenUnreadOrFailWithTheirResponseReleased) {
  SegmentOutcome refused = LiveProxy::OpenSegment(upstream_, Url("/forbidden.ts"), {});
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.detail, std::string(LiveProxy::kStreamCut));
  EXPECT_EQ(refused.response, nullptr);
  EXPECT_EQ(upstream_.Open(), 0);
  EXPECT_EQ(log_.StartingWith("[live] "), std::vector<std::string>{"[live] segment refused with status 403"});

  const std::string unreachable =
      "http://127.0.0.1:" + std::to_string(testing::FakeProvider::UnusedPort()) + "/seg.ts";
  CapturedLines lines;
  SegmentOutcome failed = LiveProxy::OpenSegment(upstream_, unreachable, {});
  EXPECT_EQ(failed.detail, std::string(LiveProxy::kStreamCut));
  ASSERT_EQ(lines.StartingWith("[live] ").size(), 1u);
  EXPECT_TRUE(lines.StartingWith("[live] ")[0].starts_with("[live] segment failed: "));

  // A successful open hands the response over with its body unread, so it counts as open until the
  // caller lets go of it.
  SegmentOutcome opened = LiveProxy::OpenSegment(upstream_, Url("/live/seg-3.ts"), {});
  ASSERT_EQ(opened.status, 200);
  ASSERT_NE(opened.response, nullptr);
  EXPECT_EQ(opened.detail, std::nullopt);
  EXPECT_EQ(opened.response->ContentType(), "video/mp2t");
  EXPECT_EQ(upstream_.Open(), 1);
  auto body = opened.response->OpenBody({});
  std::string bytes;
  char buffer[65536];
  while (std::size_t got = body->Read(buffer, {})) bytes.append(buffer, got);
  EXPECT_EQ(bytes, Provider().SegmentBytes(3));
  // The body came from the response, so it is released first; the count is checked once both are
  // gone.
  body.reset();
  opened.response.reset();
  EXPECT_EQ(upstream_.Open(), 0);
  // Segments ask for 30s, twice the budget of a playlist.
  EXPECT_EQ(upstream_.Budgets().back(), 30s);
}

TEST_F(LiveProxyTest, AnswersWhetherAnAddressServesHls) {
  struct Case {
    std::string_view path;
    HlsAnswer answer;
  };
  // A refusal by status is kept apart from No, which means that something other than a usable
  // playlist came back. Unknown is for a request that got no answer in time.
  const Case cases[] = {
      {"/live/index.m3u8", HlsAnswer::Yes}, {"/tv/bom.m3u8", HlsAnswer::Yes},  {"/html.m3u8", HlsAnswer::No},
      {"/missing.m3u8", HlsAnswer::Refused}, {"/huge.m3u8", HlsAnswer::No},    {"/stalled.m3u8", HlsAnswer::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(LiveProxy::AnswersPlaylist(upstream_, Url(c.path), {}), c.answer) << c.path;
  // Of the six cases only the unanswered one leaves a line; No and Refused are results, not
  // failures.
  EXPECT_EQ(log_.StartingWith("[live] "),
            std::vector<std::string>{"[live] http://127.0.0.1/stalled.m3u8 could not be asked about HLS: The request to "
                                     "http://127.0.0.1/stalled.m3u8 ran out of its 700 ms budget"});
  EXPECT_EQ(upstream_.Open(), 0);
}

TEST(LiveProxyPreview, QuotesAShortPlainExcerpt) {
  const std::string long_text(400, 'a');
  std::string accented;
  // 310 characters make 620 bytes. The limit counts characters, so the excerpt keeps 300 of them,
  // or 600 bytes, and no character is split.
  for (int i = 0; i < 310; ++i) accented += "\xC3\xA9";  // é, two bytes each
  struct Case {
    std::string_view name;
    std::string input, expected;
  };
  // Tags vanish and runs of blanks become one space, but "<>" and a lone "<" stay. Trailing blanks
  // go before the length is judged, so 300 letters plus two spaces get no ellipsis (the bytes E2
  // 80 A6).
  const Case cases[] = {
      {"markup and blanks", "<html>\n <b>Not</b>\t\tfound </html>", "\"Not found\""},
      {"lone brackets kept", "a <> b < c", "\"a <> b < c\""},
      {"empty", "", "\"\""},
      {"cut after 300 characters", long_text, "\"" + std::string(300, 'a') + "\xE2\x80\xA6\""},
      {"exactly 300 characters", std::string(300, 'b') + "  ", "\"" + std::string(300, 'b') + "\""},
      {"never inside a character", accented, "\"" + accented.substr(0, 600) + "\xE2\x80\xA6\""},
  };
  for (const auto& c : cases) EXPECT_EQ(LiveProxy::Preview(c.input), c.expected) << c.name;
}

}  // namespace
}  // namespace morvanta::live
