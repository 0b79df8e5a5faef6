// The live proxy end to end over loopback: the fake provider's live HLS, the real server adapter
// with the proxy's services (the harness), and clients reading through it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/fake_live_hls.h"
#include "support/live_proxy_harness.h"
#include "support/loopback_http_client.h"
#include "support/streamed_reply_reader.h"
#include "support/temp_folder.h"

namespace morvanta::live {
namespace {

using namespace std::chrono_literals;
using testing::StreamedReplyReader;

class LiveProxyLoopbackTest : public ::testing::Test {
 protected:
  testing::FakeLiveHls& Provider() { return provider_; }
  testing::FakeLiveHls provider_;  // declared first: it outlives the proxy in front of it
  testing::LiveProxyHarness harness_;
  std::string Target(std::string_view local_url) { return harness_.Target(local_url); }
};

TEST_F(LiveProxyLoopbackTest, PlaylistsAndSegmentsGoThroughSigned) {
  const auto playlist =
      testing::SendHttp(harness_.Port(), {.target = Target(harness_.PlaylistUrl(Provider().Url("/live/index.m3u8")))});
  ASSERT_EQ(playlist.status, 200) << playlist.body;
  EXPECT_EQ(playlist.Header("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(playlist.Header("Cache-Control"), "no-store");
  EXPECT_EQ(playlist.body.find(std::to_string(Provider().Port())), std::string::npos);
  const auto first_segment = playlist.body.find(harness_.Origin() + "/api/streams/segment?u=");
  ASSERT_NE(first_segment, std::string::npos) << playlist.body;

  const std::string segment_url = playlist.body.substr(first_segment, playlist.body.find('\n', first_segment) - first_segment);
  StreamedReplyReader segment(harness_.Port(), Target(segment_url));
  segment.ReadToEnd();
  EXPECT_EQ(segment.Status(), 200);
  EXPECT_EQ(segment.Header("Content-Type"), "video/mp2t");
  EXPECT_EQ(segment.Header("Cache-Control"), "no-store");
  EXPECT_TRUE(segment.Complete());
  const auto number_at = playlist.body.find("#EXT-X-MEDIA-SEQUENCE:") + 22;
  EXPECT_EQ(segment.Body(), Provider().SegmentBytes(std::stoi(playlist.body.substr(number_at))));

  struct Case {
    std::string target;
    int status;
    std::string_view body;
  };
  std::string forged = Target(harness_.SegmentUrl(Provider().Url("/live/seg-1.ts")));
  forged[forged.size() - 1] = forged.back() == '0' ? '1' : '0';
  const Case cases[] = {
      {forged, 403, R"({"code":"Link expired"})"},
      {"/api/streams/segment?e=1&t=x", 403, R"({"code":"Link expired"})"},
      {Target(harness_.SegmentUrl(Provider().Url("/forbidden.ts"))), 502, R"({"code":"live.stream_cut"})"},
      {Target(harness_.PlaylistUrl(Provider().Url("/missing.m3u8"))), 502, R"({"code":"live.channel_not_broadcasting"})"},
  };
  for (const auto& c : cases) {
    const auto result = testing::SendHttp(harness_.Port(), {.target = c.target});
    EXPECT_EQ(result.status, c.status) << c.target;
    EXPECT_EQ(result.body, c.body) << c.target;
  }
}

TEST_F(LiveProxyLoopbackTest, SegmentsFlowWhileTheOriginIsStillSending) {
  const std::string whole = Provider().SegmentBytes(0) + Provider().SegmentBytes(1);
  StreamedReplyReader reader(harness_.Port(), Target(harness_.SegmentUrl(Provider().Url("/held.ts"))));
  // The origin holds back its second half until released: the first half arrives before that.
  ASSERT_TRUE(reader.ReadBodyAtLeast(whole.size() / 2, 10s));
  EXPECT_FALSE(reader.Complete());
  Provider().ReleaseHeld();
  reader.ReadToEnd();
  EXPECT_TRUE(reader.Complete());
  EXPECT_EQ(reader.Body(), whole);
}

TEST_F(LiveProxyLoopbackTest, AClientLeavingMidSegmentClosesTheOriginConnection) {
  const int aborted = Provider().AbortedBodies();
  {
    StreamedReplyReader reader(harness_.Port(), Target(harness_.SegmentUrl(Provider().Url("/endless.ts"))));
    ASSERT_TRUE(reader.ReadBodyAtLeast(256 * 1024));
  }  // the client goes away
  for (int i = 0; i < 1000 && Provider().AbortedBodies() == aborted; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Provider().AbortedBodies(), aborted + 1) << "the origin kept sending to nobody";
}

// The segment route's address ends in "/segment" and a query, which this FFmpeg's HLS reader
// refuses as a segment name unless told not to judge segments by their extension.
TEST_F(LiveProxyLoopbackTest, FfmpegPlaysTheSignedPlaylist) {
  const std::string url = harness_.PlaylistUrl(Provider().Url("/live/index.m3u8"));
  testing::TempFolder folder;
  const auto log = folder / "ffmpeg.log";
  const std::string command = "timeout 120 ffmpeg -nostdin -hide_banner -loglevel error -extension_picky 0 -i '" + url +
                              "' -t 6 -f null - > /dev/null 2> '" + log.string() + "'";
  const int status = std::system(command.c_str());
  std::ifstream in(log);
  const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " gave " << status << ": " << output;
}

}  // namespace
}  // namespace morvanta::live
