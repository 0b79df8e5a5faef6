// A real player plays what the back end serves: headless Chromium with hls.js, on a live channel's
// signed address. Skipped, with the reason, where Chromium or the player tools are not installed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/catalogue_backend.h"
#include "support/hls_checks.h"
#include "support/loopback_file_server.h"
#include "support/temp_folder.h"
#include "support/media_fixtures.h"
#include "support/playback_backend.h"
#include "support/real_player.h"

namespace morvanta::api {
namespace {

using testing::LiveReply;
using testing::PlaybackBackend;
using testing::ReadFileText;
using testing::RealPlayer;

// A live channel the player can watch for a while: a window of six one-second segments that
// moves on every second over a minute of continuous media.
void ServeLongChannel(testing::FakeLiveHls& provider, const std::string& channel_path) {
  const auto folder = testing::MediaFixtures::LongLiveSegmentsFolder();
  const auto started = std::chrono::steady_clock::now();
  provider.RoutePrefix("/long/", [folder, started](const std::string& path) {
    const std::string name = path.substr(6);
    if (name != "index.m3u8") return LiveReply{.content_type = "video/mp2t", .body = ReadFileText(folder / name)};
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    const long first = std::min<long>(elapsed.count(), 54);
    std::string body = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" +
                       std::to_string(first) + "\n";
    for (long n = first; n < first + 6; ++n) body += "#EXTINF:1.000000,\nseg" + std::to_string(n) + ".ts\n";
    return LiveReply{.content_type = "application/vnd.apple.mpegurl", .body = body};
  });
  provider.Route(channel_path, LiveReply{.status = 302, .headers = {{"Location", "/long/index.m3u8"}}});
}

TEST(RealPlayer, PlaysALiveChannelThroughItsSignedAddress) {
  if (const auto missing = RealPlayer::Missing()) GTEST_SKIP() << "real player not available: " << *missing;
  // Development mode lets the page's loopback origin read the back end's replies.
  PlaybackBackend backend(std::map<std::string, std::string>{{"RADO_DEV", "1"}});
  const auto server = backend.AddXtreamAccount();
  ServeLongChannel(backend.provider(), backend.ChannelPath(server, 1207));
  const auto signed_reply =
      testing::JsonBody(backend.Get("/api/streams/signed/live/1207?server_id=" + std::to_string(server)));
  ASSERT_EQ(signed_reply.value("needs_remux", true), false) << signed_reply.dump();

  RealPlayer player(backend.provider());
  const auto outcome = player.Play(signed_reply["url"].get<std::string>(), 5);
  EXPECT_TRUE(outcome.ok) << outcome.why << "\n" << outcome.report;
  EXPECT_GE(outcome.advanced, 5.0);
}

TEST(RealPlayer, PlaysAFilmSessionThatCarriesSubtitles) {
  if (const auto missing = RealPlayer::Missing()) GTEST_SKIP() << "real player not available: " << *missing;
  PlaybackBackend backend(std::map<std::string, std::string>{{"RADO_DEV", "1"}});
  testing::TempFolder films;
  std::filesystem::copy_file(testing::MediaFixtures::SubtitledFilmMkv(), films / "77.mkv");
  testing::LoopbackFileServer provider(films.Path());
  const auto server = backend.AddFilmAccount(provider.Url(""));
  const auto started = testing::JsonBody(
      backend.Send("POST", "/api/streams/remux/start/" + std::to_string(server) + "/movie/77?subtitle_index=0"));
  ASSERT_TRUE(started.contains("hls_url")) << started.dump();
  const std::string hls_url = started["hls_url"];
  ASSERT_TRUE(hls_url.ends_with("/master.m3u8")) << hls_url;

  RealPlayer player(backend.provider());
  const auto outcome = player.Play(hls_url, 5, true);
  EXPECT_TRUE(outcome.ok) << outcome.why << "\n" << outcome.report;
  EXPECT_GE(outcome.advanced, 5.0);
  // The first cue shows within half a second of its time in the film.
  ASSERT_TRUE(outcome.cue_start && outcome.cue_shown) << outcome.report;
  EXPECT_NEAR(*outcome.cue_start, testing::MediaFixtures::kFilmFirstCueSeconds, 0.5) << outcome.report;
  EXPECT_NEAR(*outcome.cue_shown, testing::MediaFixtures::kFilmFirstCueSeconds, 0.5) << outcome.report;
}

}  // namespace
}  // namespace morvanta::api
