#include "media/encode_settings.h"

#include <gtest/gtest.h>

#include "media/codec_context_handle.h"
#include "media/encode_run.h"
#include "media/ffmpeg_runtime.h"

namespace morvanta::media {
namespace {

TEST(EncodeSettings, BitRatesAndKeyFrames) {
  const std::pair<int, int64_t> bitrates[] = {{-1, 256000}, {0, 256000}, {1, 128000}, {2, 192000},
                                              {4, 384000},  {5, 384000}, {8, 384000}};
  for (const auto& [channels, expected] : bitrates) EXPECT_EQ(EncodeSettings::AudioBitrateFor(channels), expected);

  struct Case {
    AVRational rate;
    int seconds, expected;
  };
  const Case keys[] = {
      {{25, 1}, 3, 75},   {{30000, 1001}, 3, 90}, {{0, 0}, 3, 0},     {{0, 1}, 3, 0},   {{1, 4}, 1, 1},
      {{25, 1}, 0, 0},    {{25, -1}, 3, 0},       {{1001, 1}, 1, 0},  {{1000, 1}, 1, 1000},
      {{5, 2}, 1, 2},     // 2.5 rounds to the even 2
      {{7, 2}, 1, 4},     // 3.5 rounds to the even 4
  };
  for (const auto& c : keys)
    EXPECT_EQ(EncodeSettings::KeyFrameEvery(c.rate, c.seconds), c.expected) << c.rate.num << "/" << c.rate.den;
}

TEST(EncodeSettings, RatesAndTimeBases) {
  const std::pair<const char*, int64_t> rates[] = {{"6M", 6000000}, {"3M", 3000000}, {"128k", 128000},
                                                   {"96K", 96000},  {"500", 500},     {" 7 ", 7},
                                                   {"+2m", 2000000}, {"-1k", -1000},  {"", 0},
                                                   {"M", 0},        {"1.5M", 0},      {"6G", 0},
                                                   {"99999999999999M", 0}};
  for (const auto& [text, expected] : rates) EXPECT_EQ(EncodeSettings::Rate(text), expected) << text;
  const AVRational fallback{1, 90000};
  const AVRational tb = EncodeSettings::TimeBase({30000, 1001}, fallback);
  EXPECT_EQ(tb.num, 1001);
  EXPECT_EQ(tb.den, 30000);
  EXPECT_EQ(EncodeSettings::TimeBase({0, 1}, fallback).den, 90000);
}

TEST(EncodeSettings, FormatChoices) {
  auto accelerated = [](int format) { return EncodeSettings::Accelerated(format); };
  EXPECT_EQ(EncodeSettings::ChoosePixelFormat({}, AV_PIX_FMT_YUV420P, accelerated), AV_PIX_FMT_YUV420P);
  EXPECT_EQ(EncodeSettings::ChoosePixelFormat({AV_PIX_FMT_VAAPI, AV_PIX_FMT_NV12}, AV_PIX_FMT_YUV420P, accelerated),
            AV_PIX_FMT_NV12);
  EXPECT_EQ(EncodeSettings::ChoosePixelFormat({AV_PIX_FMT_VAAPI, AV_PIX_FMT_CUDA}, AV_PIX_FMT_YUV420P, accelerated),
            AV_PIX_FMT_VAAPI);
  EXPECT_EQ(EncodeSettings::ChooseSampleFormat({AV_SAMPLE_FMT_FLTP}, AV_SAMPLE_FMT_S16), AV_SAMPLE_FMT_FLTP);
  EXPECT_EQ(EncodeSettings::ChooseSampleFormat({}, AV_SAMPLE_FMT_S16), AV_SAMPLE_FMT_S16);
  EXPECT_EQ(EncodeSettings::ChooseSampleRate({48000, 32000}, 44100), 48000);
  EXPECT_EQ(EncodeSettings::ChooseSampleRate({32000, 48000}, 40000), 32000);
  EXPECT_EQ(EncodeSettings::ChooseSampleRate({32000, 48000}, 48000), 48000);
  EXPECT_TRUE(EncodeSettings::Accelerated(AV_PIX_FMT_VIDEOTOOLBOX));
  EXPECT_FALSE(EncodeSettings::Accelerated(AV_PIX_FMT_YUV420P));
  EXPECT_FALSE(EncodeSettings::Accelerated(AV_PIX_FMT_NONE));
  const std::pair<const char*, int> kinds[] = {{"vaapi", AV_PIX_FMT_VAAPI}, {"qsv", AV_PIX_FMT_QSV},
                                               {"cuda", AV_PIX_FMT_CUDA},   {"videotoolbox", AV_PIX_FMT_VIDEOTOOLBOX},
                                               {"d3d11va", AV_PIX_FMT_D3D11}, {"VAAPI", AV_PIX_FMT_NONE}};
  for (const auto& [kind, format] : kinds) EXPECT_EQ(EncodeSettings::HardwareFormat(kind), format) << kind;
}

TEST(EncodeSettings, UnavailableMarksFailuresUnsupported) {
  EXPECT_EQ(EncodeSettings::Unavailable(FFmpegError::Success()), FFmpegError::Success());
  FFmpegError failure = FFmpegError::From(AVERROR(EIO), "avcodec_open2(h264_vaapi)");
  failure.about_video_encoder = true;
  const FFmpegError marked = EncodeSettings::Unavailable(failure);
  EXPECT_EQ(marked.failure, FFmpegFailure::Unsupported);
  EXPECT_EQ(marked.code, failure.code);
  EXPECT_EQ(marked.detail, failure.detail);
  EXPECT_TRUE(marked.about_video_encoder);
}

TEST(CodecContextHandle, AnOptionTheEncoderDoesNotTakeFailsTheOpen) {
  const LibAv& av = FFmpegRuntime::Api();
  const AVCodec* codec = av.avcodec_find_encoder_by_name("libx264");
  ASSERT_NE(codec, nullptr);
  auto open = [&](const OptionList& options) {
    FFmpegError error;
    CodecContextHandle context = CodecContextHandle::Allocate(codec, error);
    EXPECT_TRUE(error.Succeeded());
    EXPECT_EQ(context.Live()->thread_count, 0);
    AVCodecContext* c = context.Live();
    c->width = 64;
    c->height = 48;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = {1, 25};
    return CodecContextHandle::Open(context, codec, "libx264", options);
  };
  EXPECT_TRUE(open({{"preset", "veryfast"}}).Succeeded());
  const FFmpegError left = open({{"preset", "veryfast"}, {"quality", "speed"}, {"cq", "20"}});
  EXPECT_EQ(left.code, AVERROR_OPTION_NOT_FOUND);
  EXPECT_EQ(left.failure, FFmpegFailure::Unsupported);
  EXPECT_EQ(left.detail.rfind("avcodec_open2(libx264) left quality,cq failed: ", 0), 0u) << left.detail;
}

TEST(EncodeRun, SupportedListsOfRealEncoders) {
  const LibAv& av = FFmpegRuntime::Api();
  const AVCodec* x264 = av.avcodec_find_encoder_by_name("libx264");
  const AVCodec* aac = av.avcodec_find_encoder(AV_CODEC_ID_AAC);
  ASSERT_NE(x264, nullptr);
  ASSERT_NE(aac, nullptr);
  const auto pictures = EncodeRun::Supported(x264, CodecConfig::PixelFormat);
  EXPECT_NE(std::find(pictures.begin(), pictures.end(), AV_PIX_FMT_YUV420P), pictures.end());
  EXPECT_EQ(std::find(pictures.begin(), pictures.end(), AV_PIX_FMT_NONE), pictures.end());
  EXPECT_EQ(EncodeRun::Supported(aac, CodecConfig::SampleFormat), (std::vector<int>{AV_SAMPLE_FMT_FLTP}));
  const auto rates = EncodeRun::Supported(aac, CodecConfig::SampleRate);
  EXPECT_NE(std::find(rates.begin(), rates.end(), 48000), rates.end());
  EXPECT_TRUE(EncodeRun::Supported(x264, CodecConfig::SampleRate).empty());  // no list: no limit
}

}  // namespace
}  // namespace morvanta::media
