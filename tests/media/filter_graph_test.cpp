// Filter graph building, the source filters' argument texts and hardware devices.
#include "media/filter_graph.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "media/ffmpeg_handles.h"
#include "media/ffmpeg_runtime.h"
#include "media/filter_chain.h"
#include "media/hardware_device.h"
#include "media/libav.h"

namespace morvanta::media {
namespace {

// In each row one rational is varied while the size and pixel format stay fixed. A time base of
// 0/0 becomes 1/90000. An aspect of 0/1 stays as it is, and -1/1 is written as 0/1. A rate of 0/1
// or -25/1 leaves frame_rate out of the text altogether, since that argument may be missing.
TEST(FilterChain, SourceArgumentsFallBackForUnusableRationals) {
  struct Case {
    const char* name;
    AVRational time_base, aspect, rate;
    const char* expected;
  };
  const Case cases[] = {
      {"all usable", {1, 90000}, {1, 1}, {25, 1},
       "video_size=1920x1080:pix_fmt=0:time_base=1/90000:pixel_aspect=1/1:frame_rate=25/1"},
      {"time base 0/0", {0, 0}, {1, 1}, {25, 1},
       "video_size=1920x1080:pix_fmt=0:time_base=1/90000:pixel_aspect=1/1:frame_rate=25/1"},
      {"aspect 0/1", {1, 1000}, {0, 1}, {30000, 1001},
       "video_size=1920x1080:pix_fmt=0:time_base=1/1000:pixel_aspect=0/1:frame_rate=30000/1001"},
      {"no frame rate", {1, 25}, {4, 3}, {0, 1},
       "video_size=1920x1080:pix_fmt=0:time_base=1/25:pixel_aspect=4/3"},
      {"negative rate", {1, 25}, {-1, 1}, {-25, 1},
       "video_size=1920x1080:pix_fmt=0:time_base=1/25:pixel_aspect=0/1"},
  };
  // The pixel format is written as its enum number, so AV_PIX_FMT_YUV420P appears as pix_fmt=0 in
  // the expected texts.
  for (const auto& c : cases)
    EXPECT_EQ(FilterChain::VideoSource(1920, 1080, AV_PIX_FMT_YUV420P, c.time_base, c.aspect, c.rate), c.expected)
        << c.name;
  // Sound falls back to one tick per sample and not to 1/90000: with 0/1 at 44100 Hz the text says
  // 1/44100. The usable base in the next check is kept, although it differs from 1/48000.
  EXPECT_EQ(FilterChain::AudioSource({0, 1}, 44100, "fltp", "5.1(side)"),
            "time_base=1/44100:sample_rate=44100:sample_fmt=fltp:channel_layout=5.1(side)");
  EXPECT_EQ(FilterChain::AudioSource({1, 90000}, 48000, "s16", "stereo"),
            "time_base=1/90000:sample_rate=48000:sample_fmt=s16:channel_layout=stereo");
}

// Makes a mid-grey picture that the returned handle owns. The size and format are set before the
// buffer is requested because libav works out the plane sizes from them. The loops below assume
// three planes with halved chroma, so the format has to be planar 4:2:0.
FrameHandle PictureFrame(int width, int height, AVPixelFormat format, int64_t pts) {
  const LibAv& av = FFmpegRuntime::Api();
  FrameHandle frame = FrameHandle::Allocate();
  AVFrame* f = frame.Live();
  f->width = width;
  f->height = height;
  f->format = format;
  f->pts = pts;
  // EXPECT is used because the ASSERT macros return without a value, which does not compile in a
  // function that returns a frame.
  EXPECT_GE(av.av_frame_get_buffer(f, 0), 0);
  // Rows are filled one at a time, since linesize may be wider than the picture. At 320x180, plane
  // 0 gets 180 rows of 320 bytes and the two chroma planes get 90 rows of 160.
  for (int plane = 0; plane < 3; ++plane)
    for (int row = 0; row < (plane == 0 ? height : height / 2); ++row)
      std::fill_n(f->data[plane] + row * f->linesize[plane], plane == 0 ? width : width / 2, uint8_t{128});
  return frame;
}

// Runs three frames through a complete graph, once unchanged and once scaled. The chain itself
// never asks for NV12, so the conversion has to come from the sink format given to CreateVideo.
TEST(FilterGraphHandle, PictureGraphScalesAndConvertsToTheSinkFormat) {
  const LibAv& av = FFmpegRuntime::Api();
  const std::string args = FilterChain::VideoSource(320, 180, AV_PIX_FMT_YUV420P, {1, 25}, {1, 1}, {25, 1});
  // In "scale=-2:90" the width follows the aspect ratio, rounded to a multiple of 2: 320 * 90 /
  // 180 = 160.
  for (const std::string chain : {"null", "scale=-2:90"}) {
    FFmpegError error;
    FilterGraphHandle graph = FilterGraphHandle::CreateVideo(args, chain, AV_PIX_FMT_NV12, nullptr, error);
    ASSERT_TRUE(error.Succeeded()) << chain << ": " << error.detail;
    for (int i = 0; i < 3; ++i) {
      // With flags 0 the buffer source takes over the frame's references and resets the frame, so
      // every turn needs a newly filled one. The pts counts ticks of 1/25 s.
      FrameHandle in = PictureFrame(320, 180, AV_PIX_FMT_YUV420P, i);
      ASSERT_GE(av.av_buffersrc_add_frame_flags(graph.Source(), in.Live(), 0), 0);
    }
    // A null frame marks the end of the input. Filters then release what they still hold, and the
    // sink can report the end after the last frame.
    ASSERT_GE(av.av_buffersrc_add_frame_flags(graph.Source(), nullptr, 0), 0);
    FrameHandle out = FrameHandle::Allocate();
    int frames = 0;
    // Any negative result ends the loop, an error as well as the normal end. The frame count after
    // the loop is what shows that nothing was lost.
    while (av.av_buffersink_get_frame(graph.Sink(), out.Live()) >= 0) {
      EXPECT_EQ(out.Live()->format, AV_PIX_FMT_NV12);
      EXPECT_EQ(out.Live()->height, chain == "null" ? 180 : 90);
      EXPECT_EQ(out.Live()->width, chain == "null" ? 320 : 160);
      // The same frame is filled again on the next turn, so its references are dropped first.
      av.av_frame_unref(out.Live());
      ++frames;
    }
    EXPECT_EQ(frames, 3) << chain;
    // Timestamps leaving the graph are still in the source's 1/25 base, so a consumer may read
    // them in that unit.
    const AVRational base = av.av_buffersink_get_time_base(graph.Sink());
    EXPECT_EQ(base.num, 1);
    EXPECT_EQ(base.den, 25);
  }
}

// Sends 0.1 s of silence, 4410 samples at 44100 Hz, through resampling, downmixing and regrouping.
// At 48000 Hz that makes about 4800 samples: four frames of 1024 and a remainder of about 704.
TEST(FilterGraphHandle, SoundGraphResamplesAndDeliversTheEncodersFrameSize) {
  const LibAv& av = FFmpegRuntime::Api();
  FFmpegError error;
  FilterGraphHandle graph = FilterGraphHandle::CreateAudio(FilterChain::AudioSource({0, 0}, 44100, "s16", "5.1"),
                                                           "anull", AV_SAMPLE_FMT_FLTP, "stereo", 48000, 1024, error);
  ASSERT_TRUE(error.Succeeded()) << error.detail;
  FrameHandle in = FrameHandle::Allocate();
  AVFrame* f = in.Live();
  f->format = AV_SAMPLE_FMT_S16;
  f->sample_rate = 44100;
  f->nb_samples = 4410;
  // Six channels give libav's default layout for that count, which has to agree with the "5.1"
  // named in the source arguments.
  av.av_channel_layout_default(&f->ch_layout, 6);
  ASSERT_GE(av.av_frame_get_buffer(f, 0), 0);
  // S16 is interleaved, so all channels lie in data[0]: 4410 samples * 6 channels * 2 bytes =
  // 52920 bytes.
  std::fill_n(f->data[0], 4410 * 6 * 2, uint8_t{0});
  f->pts = 0;
  ASSERT_GE(av.av_buffersrc_add_frame_flags(graph.Source(), f, 0), 0);
  ASSERT_GE(av.av_buffersrc_add_frame_flags(graph.Source(), nullptr, 0), 0);
  FrameHandle out = FrameHandle::Allocate();
  int samples = 0, frames = 0, short_frames = 0;
  while (av.av_buffersink_get_frame(graph.Sink(), out.Live()) >= 0) {
    const AVFrame* o = out.Live();
    EXPECT_EQ(o->format, AV_SAMPLE_FMT_FLTP);
    EXPECT_EQ(o->sample_rate, 48000);
    EXPECT_EQ(o->ch_layout.nb_channels, 2);
    if (o->nb_samples != 1024) ++short_frames;
    samples += o->nb_samples;
    ++frames;
    av.av_frame_unref(out.Live());
  }
  EXPECT_GE(frames, 4);
  EXPECT_LE(short_frames, 1) << "only the last frame may be short";
  // The resampler's filter delay can shift the total slightly, hence a tolerance of 64 samples and
  // no exact count.
  EXPECT_NEAR(samples, 4800, 64);
}

// Each failure has to name the step that broke. rfind with position 0 tests for a prefix, which
// leaves libav's own wording after "failed: " open.
TEST(FilterGraphHandle, BuildingFailuresNameTheirStep) {
  const std::string video = FilterChain::VideoSource(64, 36, AV_PIX_FMT_YUV420P, {1, 25}, {1, 1}, {25, 1});
  FFmpegError error;
  FilterGraphHandle unknown_format = FilterGraphHandle::CreateVideo(video, "null", AV_PIX_FMT_NONE, nullptr, error);
  EXPECT_EQ(error.code, AVERROR_FILTER_NOT_FOUND);
  EXPECT_EQ(error.failure, FFmpegFailure::Unsupported);
  EXPECT_EQ(error.detail.rfind("buffersink pix_fmt -1 is unknown here failed: ", 0), 0u) << error.detail;
  // A graph refused for its format has no end points, and asking for one throws instead of
  // returning null.
  EXPECT_THROW(unknown_format.Source(), ObjectDisposed);

  FilterGraphHandle unknown_sound =
      FilterGraphHandle::CreateAudio("sample_rate=48000", "anull", AV_SAMPLE_FMT_NONE, "stereo", 48000, 0, error);
  EXPECT_EQ(error.detail.rfind("abuffersink sample_fmt -1 is unknown here", 0), 0u) << error.detail;

  FilterGraphHandle unknown_filter =
      FilterGraphHandle::CreateVideo(video, "nosuchfilter=1", AV_PIX_FMT_YUV420P, nullptr, error);
  EXPECT_EQ(error.detail.rfind("avfilter_graph_parse_ptr(nosuchfilter=1) failed: ", 0), 0u) << error.detail;
  // A failed parse leaves a handle that still holds its source, so success has to be judged by the
  // error and not by the handle.
  EXPECT_NE(unknown_filter.Source(), nullptr) << "the end points exist before the chain is parsed";

  FilterGraphHandle bad_source = FilterGraphHandle::CreateVideo("video_size=0x0:pix_fmt=nothing", "null",
                                                                AV_PIX_FMT_YUV420P, nullptr, error);
  EXPECT_EQ(error.detail.rfind("avfilter_graph_create_filter(buffer) failed: ", 0), 0u) << error.detail;
  EXPECT_THROW(bad_source.Sink(), ObjectDisposed);

  // Freeing twice is allowed, and afterwards both end points throw, although the source was
  // available a moment ago.
  unknown_filter.Free();
  unknown_filter.Free();
  EXPECT_THROW(unknown_filter.Source(), ObjectDisposed);
  EXPECT_THROW(unknown_filter.Sink(), ObjectDisposed);
}

// Two different steps can fail: looking up the kind by name, and opening a device of a known kind.
// Both give an invalid handle and an error that names the step.
TEST(HardwareDeviceHandle, UnknownKindsAndMissingDevicesFail) {
  FFmpegError error;
  HardwareDeviceHandle none = HardwareDeviceHandle::Create("warp-drive", "", error);
  EXPECT_TRUE(none.IsInvalid());
  EXPECT_EQ(error.code, AVERROR_ENCODER_NOT_FOUND);
  EXPECT_EQ(error.detail.rfind("av_hwdevice_find_type_by_name(warp-drive) failed: ", 0), 0u) << error.detail;

  // The skip comes after the name lookup checks, so those run on machines with a render device
  // too.
  if (std::filesystem::exists("/dev/dri/renderD128")) GTEST_SKIP() << "this machine has a render device";
  HardwareDeviceHandle vaapi = HardwareDeviceHandle::Create("vaapi", "", error);
  EXPECT_TRUE(vaapi.IsInvalid());
  EXPECT_FALSE(error.Succeeded());
  EXPECT_EQ(error.detail.rfind("av_hwdevice_ctx_create(vaapi) failed: ", 0), 0u) << error.detail;
  EXPECT_THROW(vaapi.Live(), ObjectDisposed);
}

}  // namespace
}  // namespace morvanta::media
