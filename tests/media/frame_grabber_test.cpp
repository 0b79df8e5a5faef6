/*
 * Checks how one JPEG preview is taken from a media source, from the size rule and input options
 * up to whole grabs from files and over HTTP. Whole grabs are judged by the size read back from
 * the JPEG bytes, independently of the grabber. Failed grabs are expected to answer nullopt, in
 * some cases with a "[preview] " line that the tests capture. The timing tests use a server that
 * never answers, so that the budget or the stop token has to end the wait.
 */
#include "media/frame_grabber.h"

#include <gtest/gtest.h>

#include <thread>

#include "host/cancellation.h"
#include "media/ffmpeg_runtime.h"
#include "support/captured_lines.h"
#include "support/loopback_file_server.h"
#include "support/media_fixtures.h"
#include "support/recording_sources.h"

namespace morvanta::media {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::LoopbackFileServer;
using testing::MediaFixtures;
using testing::RecordingSources;

// The frame size a baseline or progressive JPEG declares in its start-of-frame segment.
std::pair<int, int> JpegSize(const std::vector<uint8_t>& jpeg) {
  // Starts behind the two-byte start-of-image marker, which has no length field.
  std::size_t at = 2;
  while (at + 9 < jpeg.size()) {
    // Segments begin with 0xFF. Anything else means the walk has lost its place, and {0, 0} then
    // fails the size comparison in the calling test.
    if (jpeg[at] != 0xFF) return {0, 0};
    const uint8_t marker = jpeg[at + 1];
    const std::size_t length = (jpeg[at + 2] << 8) | jpeg[at + 3];
    // After marker and length come one precision byte, the height at offset 5 and the width at
    // offset 7, all big-endian. The pair is returned width first, the reverse of the file's order.
    if (marker >= 0xC0 && marker <= 0xC3) {
      return {(jpeg[at + 7] << 8) | jpeg[at + 8], (jpeg[at + 5] << 8) | jpeg[at + 6]};
    }
    // The stored length counts its own two bytes but not the two marker bytes, hence the extra 2.
    at += 2 + length;
  }
  return {0, 0};
}

// The width is capped at 320 and small pictures are not enlarged. Heights come out even and at
// least 2: 576 * 320 / 720 = 256, 75 becomes 74, and 640x1 gives 320x2. A zero or negative side
// gives 0x0.
TEST(FrameGrabberTest, Shrink) {
  struct Case {
    int width, height, out_width, out_height;
  };
  constexpr Case kCases[] = {
      {1920, 1080, 320, 180}, {720, 576, 320, 256}, {100, 75, 100, 74}, {1, 1, 2, 2},     {240, 136, 240, 136},
      {0, 100, 0, 0},         {100, -1, 0, 0},      {640, 1, 320, 2},   {320, 241, 320, 240},
      {640, 481, 320, 240},  // 240.5 rounds to the even 240
      {640, 483, 320, 242},  // 241.5 rounds to the even 242
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FrameGrabber::Shrink(c.width, c.height), std::make_pair(c.out_width, c.out_height))
        << c.width << "x" << c.height;
  }
}

TEST(FrameGrabberTest, InputOptionsAndPictureFormat) {
  // rw_timeout is in microseconds, so a stalled read or write is given up after 8 s.
  EXPECT_EQ(FrameGrabber::InputOptions(),
            (OptionList{{"rw_timeout", "8000000"}, {"user_agent", "Morvanta"}, {"tls_verify", "1"}}));
  // Without an encoder to ask there is still a usable format, the same one the real MJPEG encoder
  // leads to.
  EXPECT_EQ(FrameGrabber::PictureFormat(nullptr), AV_PIX_FMT_YUVJ420P);
  const AVCodec* mjpeg = FFmpegRuntime::Api().avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  ASSERT_NE(mjpeg, nullptr);
  EXPECT_EQ(FrameGrabber::PictureFormat(mjpeg), AV_PIX_FMT_YUVJ420P);
}

TEST(FrameGrabberTest, GrabsAShrunkJpeg) {
  struct Case {
    std::filesystem::path source;
    std::pair<int, int> size;
  };
  const Case kCases[] = {{RecordingSources::Picture1080p(), {320, 180}},
                         {RecordingSources::Picture240x136(), {240, 136}},
                         {MediaFixtures::Mpeg2Ac3Ts(), {128, 72}}};
  // One grabber serves all three sources, so a grab must leave nothing behind that disturbs the
  // next.
  FrameGrabber grabber;
  for (const auto& c : kCases) {
    const auto jpeg = grabber.Grab(c.source.string(), milliseconds(10'000), {});
    ASSERT_TRUE(jpeg.has_value()) << c.source;
    // Stops before the indexing below if the result is too short.
    ASSERT_GE(jpeg->size(), 4u);
    EXPECT_EQ((*jpeg)[0], 0xFF);
    EXPECT_EQ((*jpeg)[1], 0xD8);
    EXPECT_EQ((*jpeg)[2], 0xFF);
    EXPECT_EQ(JpegSize(*jpeg), c.size) << c.source;
  }
}

TEST(FrameGrabberTest, GrabsOverHttp) {
  LoopbackFileServer server(RecordingSources::Picture1080p().parent_path());
  const auto jpeg =
      FrameGrabber().Grab(server.Url("/live/u/p/" + RecordingSources::Picture1080p().filename().string()),
                          milliseconds(10'000), {});
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ(JpegSize(*jpeg), std::make_pair(320, 180));
}

// A source without video opens normally and prints nothing. The two lines counted below therefore
// belong to the two refused addresses: one with a "file:" prefix, one a bare file name without a
// folder.
TEST(FrameGrabberTest, NoPictureWithoutVideo) {
  testing::CapturedLines lines;
  FrameGrabber grabber;
  EXPECT_EQ(grabber.Grab(MediaFixtures::AudioOnlyMp3().string(), milliseconds(10'000), {}), std::nullopt);
  // Refused addresses never reach libav, and say so.
  EXPECT_EQ(grabber.Grab("file:" + MediaFixtures::Mpeg2Ac3Ts().string(), milliseconds(10'000), {}), std::nullopt);
  EXPECT_EQ(grabber.Grab(MediaFixtures::Mpeg2Ac3Ts().filename().string(), milliseconds(10'000), {}), std::nullopt);
  const auto printed = lines.StartingWith("[preview] ");
  ASSERT_EQ(printed.size(), 2u);
  for (const auto& line : printed) EXPECT_TRUE(line.starts_with("[preview] the channel would not open: ")) << line;
}

// The 700 ms budget is far shorter than the 8 s rw_timeout, so the budget has to break off the
// open. The lower bound of 650 ms shows that the grab really waited, with a little room for timer
// rounding.
TEST(FrameGrabberTest, SilentServerGivesNothingAfterTheBudget) {
  testing::CapturedLines lines;
  LoopbackFileServer silent(LoopbackFileServer::Mode::kSilent);
  const auto started = steady_clock::now();
  EXPECT_EQ(FrameGrabber().Grab(silent.Url("/live/u/p/1.ts"), milliseconds(700), {}), std::nullopt);
  const auto took = steady_clock::now() - started;
  EXPECT_GE(took, milliseconds(650));
  EXPECT_LT(took, milliseconds(4000));
  const auto printed = lines.StartingWith("[preview] ");
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_TRUE(printed[0].starts_with("[preview] the channel would not open: avformat_open_input failed: "))
      << printed[0];
}

// A token that has already fired makes Grab throw, whereas one that fires during the open gives
// nullopt. Callers have to handle both.
TEST(FrameGrabberTest, Cancellation) {
  FrameGrabber grabber;
  std::stop_source fired;
  fired.request_stop();
  EXPECT_THROW(grabber.Grab(MediaFixtures::Mpeg2Ac3Ts().string(), milliseconds(10'000), fired.get_token()),
               host::OperationCancelled);

  // A cancellation while the source is opening stops libav; the grab then answers none.
  LoopbackFileServer silent(LoopbackFileServer::Mode::kSilent);
  std::stop_source later;
  // Waits up to 1000 * 5 ms = 5 s for the server to see a connection, so that the stop arrives
  // during the open and not before it. The thread is declared after the server and the stop
  // source, so it is joined before either is destroyed.
  std::jthread canceller([&] {
    for (int i = 0; i < 1000 && silent.Connections() == 0; ++i) std::this_thread::sleep_for(milliseconds(5));
    later.request_stop();
  });
  const auto started = steady_clock::now();
  EXPECT_EQ(grabber.Grab(silent.Url("/live/u/p/1.ts"), milliseconds(20'000), later.get_token()), std::nullopt);
  // Well under the 20 s budget, so it was the cancellation that ended the grab.
  EXPECT_LT(steady_clock::now() - started, milliseconds(5000));
}

}  // namespace
}  // namespace morvanta::media
