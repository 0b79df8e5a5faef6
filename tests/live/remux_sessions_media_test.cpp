// The session manager with real FFmpeg runs: films over loopback HTTP with byte ranges, a
// provider's live channel and sources that cannot be read.
#include <gtest/gtest.h>

#include <thread>

#include "live/remux_sessions.h"
#include "live/remux_test_support.h"
#include "live/session_buffers.h"
#include "media/encode_pipeline.h"
#include "media/encoder_catalogue.h"
#include "media/media_inspector.h"
#include "media/remux_pipeline.h"
#include "support/captured_lines.h"
#include "support/fake_live_hls.h"
#include "support/hls_checks.h"
#include "support/loopback_file_server.h"
#include "support/media_fixtures.h"
#include "support/media_tool.h"

namespace morvanta::live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CapturedLines;
using testing::MediaFixtures;
using testing::MediaTool;

// Runs RemuxSessions with real pipelines, inspector and clocks; only the edges and capabilities
// come from the test support. The members are declared in the order they depend on each other:
// sessions_ is built last from the ones above it and destroyed first, while they still exist.
class RemuxSessionsMediaTest : public ::testing::Test {
 protected:
  RemuxSessionsMediaTest() {
    fs::create_directories(films_);
    fs::copy_file(MediaFixtures::H264AacSubripMkv(), films_ / "42.mkv");
  }
  // Gives the least a request needs: one address, server 1 and stream 42. The live tests start
  // from it too and then set live, the stream number and the rewind plan.
  RemuxRequest Film(const std::string& url) {
    RemuxRequest request;
    request.candidate_urls = {url};
    request.server_id = 1;
    request.stream_id = 42;
    return request;
  }
  // Waits until the session's run has ended (a film copied to its end).
  bool Finished(const std::string& id) {
    // Gives up after about a minute (600 polls of 100 ms) and returns false, so a run that hangs
    // fails the test instead of blocking it.
    for (int i = 0; i < 600; ++i) {
      if (!sessions_.Status(id, false, 0).running) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Comes first because films_ and the paths given to sessions_ are derived from it.
  remux_test::HlsFolders folders_;
  fs::path films_ = folders_.temp / "films";
  media::RemuxPipeline copies_;
  media::EncodePipeline transcodes_;
  media::MediaRunner runner_{copies_, transcodes_};
  media::MediaInspector inspector_;
  media::SourceProbe probe_{inspector_};
  RemuxClock remux_clock_;
  host::SystemClock clock_;
  remux_test::PassThroughEdges edges_;
  remux_test::NoCapabilities capabilities_;
  media::EncoderCatalogue encoders_;
  // Passed to sessions_ by pointer, so the tests can see from outside whether a session still
  // holds the line.
  ProviderLine line_{clock_};
  RemuxSessions sessions_{folders_.paths, runner_, edges_, capabilities_, probe_,  remux_clock_,
                          clock_,         encoders_, nullptr, nullptr,    &line_};
};

TEST_F(RemuxSessionsMediaTest, FilmPlaysOverItsWholeLengthAndCarriesItsSubtitle) {
  testing::LoopbackFileServer server(films_);
  auto request = Film(server.Url("/movie/alice/s3cret/42.mkv"));
  const auto started = sessions_.Start(request, {});
  ASSERT_TRUE(started.session_id) << started.error.value_or("");
  const fs::path folder = folders_.paths.hls_dir / *started.session_id;
  // The playlist grows while the copy runs, so its length can be compared with the film only after
  // the end.
  ASSERT_TRUE(Finished(*started.session_id));
  EXPECT_EQ(MediaTool::DecodeErrors(folder / "stream.m3u8"), "");
  const auto source = testing::PacketSpan(films_ / "42.mkv");
  const auto played = testing::PacketSpan(folder / "stream.m3u8");
  // Compares lengths rather than time stamps, so a different starting time in the copy does not
  // matter; 0.15 s of difference is allowed.
  EXPECT_NEAR(played.end - played.first, source.end - source.first, 0.15);
  EXPECT_TRUE(sessions_.Stop(*started.session_id));

  // The same film again, now with its first subtitle track. The answer has to confirm the index,
  // and the master playlist has to name the subtitle's own playlist.
  request.subtitle_index = 0;
  const auto subtitled = sessions_.Start(request, {});
  ASSERT_TRUE(subtitled.session_id) << subtitled.error.value_or("");
  EXPECT_EQ(subtitled.subtitle_index, 0);
  const auto master = testing::ReadFileText(folders_.paths.hls_dir / *subtitled.session_id / "master.m3u8");
  EXPECT_NE(master.find("stream_0_vtt.m3u8"), std::string::npos) << master;
  sessions_.StopAll();
  // Stopping the sessions must also give up the lease on the provider's line.
  EXPECT_FALSE(line_.InUse());
}

TEST_F(RemuxSessionsMediaTest, LiveChannelKeepsTheRewindWindow) {
  testing::FakeLiveHls provider;
  auto request = Film(provider.Url("/live/index.m3u8"));
  request.live = true;
  request.stream_id = 7;
  request.rewind = LiveBuffer::Plan(0.2, 1e9);  // the smallest window: 4 segments
  // The numbers below rest on this: 4 segments of 3 s make the limit of 12,000 ms.
  ASSERT_EQ(request.rewind->segment_count, 4);
  const auto started = sessions_.Start(request, {});
  ASSERT_TRUE(started.session_id) << started.error.value_or("");
  const fs::path folder = folders_.paths.hls_dir / *started.session_id;
  // Let the window slide: wait for the seventh segment.
  SessionBuffer status;
  // Seven segments of 3 s are 21,000 ms, more than the window of four holds, so old segments must
  // have been dropped by then. The loop allows about 40 s of polling.
  for (int i = 0; i < 400 && status.produced_total_ms < 7 * 3000; ++i) {
    std::this_thread::sleep_for(100ms);
    status = sessions_.Status(*started.session_id, false, 0);
    // A run that has died fails here at once instead of using up the remaining polls.
    ASSERT_TRUE(status.running);
  }
  ASSERT_GE(status.produced_total_ms, 7 * 3000);
  EXPECT_LE(testing::PlaylistSegments(folder / "stream.m3u8").size(), 4u);
  // Looked up by server and stream number, not by session, and must lead back to the session just
  // started.
  const auto view = sessions_.Rewind(1, 7);
  EXPECT_EQ(view.session_id, started.session_id);
  EXPECT_EQ(view.limit_ms, 12000);
  EXPECT_GT(view.window_ms, 0);
  // The window may exceed four segments by half a segment, 13,500 ms in all, since real segments
  // do not last exactly 3 s.
  EXPECT_LE(view.window_ms, 4 * 3000 + 1500);
  sessions_.StopAll();
}

// A session's playlist begins with a segment of about 1 s, and the later ones last about 3 s:
// a generated film (a key frame every second) and a provider's live channel with its window.
TEST_F(RemuxSessionsMediaTest, FilmsAndLiveChannelsStartWithAOneSecondSegment) {
  // Copied as 43.mkv beside the fixture's film, and requested under stream number 43 to match.
  fs::copy_file(MediaFixtures::SubtitledFilmMkv(), films_ / "43.mkv");
  testing::LoopbackFileServer server(films_);
  auto film = Film(server.Url("/movie/alice/s3cret/43.mkv"));
  film.stream_id = 43;
  const auto started = sessions_.Start(film, {});
  ASSERT_TRUE(started.session_id) << started.error.value_or("");
  ASSERT_TRUE(Finished(*started.session_id));
  const auto segments = testing::PlaylistSegments(folders_.paths.hls_dir / *started.session_id / "stream.m3u8");
  // Stops the test here if there are too few segments, since the next lines index the first three.
  ASSERT_GE(segments.size(), 3u);
  EXPECT_NEAR(segments[0].extinf, 1.0, 0.05);
  EXPECT_NEAR(segments[1].extinf, 3.0, 0.05);
  EXPECT_NEAR(segments[2].extinf, 3.0, 0.05);
  EXPECT_TRUE(sessions_.Stop(*started.session_id));

  testing::FakeLiveHls provider;
  auto live = Film(provider.Url("/live/index.m3u8"));
  live.live = true;
  live.stream_id = 7;
  live.rewind = LiveBuffer::Plan(0.2, 1e9);  // a sliding window of 4 segments
  const auto channel = sessions_.Start(live, {});
  ASSERT_TRUE(channel.session_id) << channel.error.value_or("");
  const fs::path playlist = folders_.paths.hls_dir / *channel.session_id / "stream.m3u8";
  std::vector<testing::HlsSegment> window;
  // Stops as soon as two segments are listed, well before the window of four is full, so that the
  // short first segment is still in the playlist.
  for (int i = 0; i < 400 && window.size() < 2; ++i) {
    std::this_thread::sleep_for(100ms);
    // The playlist is read only once it exists; until then the window stays empty and the loop
    // goes on.
    if (fs::exists(playlist)) window = testing::PlaylistSegments(playlist);
  }
  ASSERT_GE(window.size(), 2u);
  // Shows that nothing has slid out yet. Otherwise the first entry would be a later segment of
  // about 3 s and the next check would fail for the wrong reason.
  EXPECT_EQ(window[0].name, "seg00000.ts");
  EXPECT_NEAR(window[0].extinf, 1.0, 0.05);
  EXPECT_NEAR(window[1].extinf, 3.0, 0.05);
  // In HLS this tag promises that segments are not removed from the playlist, which a sliding
  // window cannot keep.
  EXPECT_EQ(testing::ReadFileText(playlist).find("#EXT-X-PLAYLIST-TYPE"), std::string::npos) << "a sliding window";
  sessions_.StopAll();
}

TEST_F(RemuxSessionsMediaTest, UnreadableSourceGivesUpCleanly) {
  testing::LoopbackFileServer server(testing::LoopbackFileServer::Mode::kNotFound);
  // Created before Start so that it catches the lines logged during the failed attempt.
  CapturedLines lines;
  const auto started = sessions_.Start(Film(server.Url("/movie/alice/s3cret/42.mkv")), {});
  EXPECT_FALSE(started.session_id);
  EXPECT_EQ(started.error, "playback.could_not_start");
  EXPECT_EQ(started.subtitle_index, -1);
  // A failed start must leave nothing behind: no session folder here, and no lease on the line
  // below.
  EXPECT_TRUE(fs::is_empty(folders_.paths.hls_dir));
  EXPECT_FALSE(line_.InUse());
  const auto remux = lines.StartingWith("[remux] ");
  // Giving up is logged exactly once for the whole start.
  EXPECT_EQ(std::count_if(remux.begin(), remux.end(),
                          [](const std::string& line) { return line.starts_with("[remux] gave up after "); }),
            1);
  // The address carries a user name and password as path pieces, and the password must not appear
  // in any of the captured remux lines.
  for (const auto& line : remux) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

}  // namespace
}  // namespace morvanta::live
