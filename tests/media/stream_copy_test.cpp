/*
 * Covers the parts of a stream copy that decide what is copied and with which timestamps. Track
 * repairs decoding times that repeat or go back, StreamChoice picks stream indexes from a list of
 * kinds, and SourceStreams reads kinds, codecs and tags from an opened FFmpeg source. The last
 * test joins the two: the kinds of a real file go through Select, and the chosen indexes go to
 * Describe.
 */
#include "media/stream_copy.h"

#include <gtest/gtest.h>

#include "media/ffmpeg_runtime.h"
#include "media/option_dictionary.h"
#include "media/stream_choice.h"
#include "support/media_fixtures.h"

namespace morvanta::media {
namespace {

using testing::MediaFixtures;
// AV_NOPTS_VALUE is an ordinary int64_t bit pattern, so adding a shift to it would produce a false
// timestamp. Unknown values have to pass through unchanged.
constexpr int64_t kNone = AV_NOPTS_VALUE;

TEST(Track, StraightenKeepsDecodingTimeStampsIncreasing) {
  struct Packet {
    int64_t dts, pts;
    int64_t expected_dts, expected_pts;
  };
  // A time that does not pass the last output is replaced by that output plus the last step, and
  // the difference joins the shift for later packets. For input 5 the shift of 10 gives 15, which
  // is below 20, so it becomes 20 + 10 = 30 and the shift grows to 25.
  const Packet packets[] = {
      {0, 0, 0, 0},          // first packet: unchanged
      {10, 20, 10, 20},      // step becomes 10
      {10, 30, 20, 40},      // repeat: moved by the last step
      {5, 5, 30, 30},        // goes back: moved again, shift now 25
      {40, 45, 65, 70},      // the shift stays
      {kNone, 50, kNone, 75},  // unknown dts: pts shifted only
      {41, kNone, 66, kNone},  // one past: step becomes 1
      {41, 41, 67, 67},
  };
  Track track;
  for (const auto& p : packets) {
    // Straighten changes its arguments in place, so copies keep the table intact.
    int64_t dts = p.dts, pts = p.pts;
    track.Straighten(dts, pts);
    EXPECT_EQ(dts, p.expected_dts) << p.dts;
    EXPECT_EQ(pts, p.expected_pts) << p.dts;
  }
  // The corrected packets are the second 10, the 5 and the second 41.
  EXPECT_EQ(track.corrections, 3);
}

TEST(StreamChoice, SelectNthAnchorAndWording) {
  using K = TrackKind;
  const std::vector<TrackKind> kinds = {K::Audio, K::Video, K::Subtitle, K::Audio, K::Other, K::Video};
  // The picture comes first, then the sound. The second argument counts sound tracks from zero,
  // and -1 takes the first one here; 1 means the second sound track, which is stream 3, not stream
  // 1.
  EXPECT_EQ(StreamChoice::Select(kinds, -1), (std::vector<int>{1, 0}));
  EXPECT_EQ(StreamChoice::Select(kinds, 1), (std::vector<int>{1, 3}));
  EXPECT_EQ(StreamChoice::Select(kinds, 2), (std::vector<int>{1}));  // no third sound: picture only
  EXPECT_EQ(StreamChoice::Select({K::Subtitle}, 0), (std::vector<int>{}));
  EXPECT_EQ(StreamChoice::Nth(kinds, K::Subtitle, 0), 2);
  // -1 reports both a missing track and a negative position.
  EXPECT_EQ(StreamChoice::Nth(kinds, K::Subtitle, 1), -1);
  EXPECT_EQ(StreamChoice::Nth(kinds, K::Video, -1), -1);
  EXPECT_EQ(StreamChoice::Nth(kinds, K::Video, 1), 5);
  EXPECT_TRUE(StreamChoice::Carries(kinds, {1, 3}, K::Audio));
  EXPECT_FALSE(StreamChoice::Carries(kinds, {1}, K::Audio));
  // A known start time is used as it stands. Otherwise the second argument, in milliseconds, is
  // turned into microseconds: 1500 becomes 1500000.
  EXPECT_EQ(StreamChoice::Anchor(kNone, 1500), 1500000);
  EXPECT_EQ(StreamChoice::Anchor(1400000, 0), 1400000);
  EXPECT_EQ(StreamChoice::Wording(FFmpegError::Success()), FFmpegError::Success());
  EXPECT_TRUE(StreamChoice::Wording(FFmpegError::From(AVERROR_INVALIDDATA, "x")).about_subtitles);
}

// Opens a fixture and reads its stream information.
class OpenedSource {
 public:
  explicit OpenedSource(const std::string& path) {
    FFmpegError error;
    source_ = SourceHandle::Open(path, nullptr, nullptr, error);
    if (!error.Succeeded()) throw FFmpegException(error);
    FFmpegResult::Ensure(FFmpegRuntime::Api().avformat_find_stream_info(source_.Live(), nullptr), "info");
  }
  // The pointer is borrowed from source_ and is valid while this object lives.
  AVFormatContext* Get() const { return source_.Live(); }

 private:
  SourceHandle source_;
};

TEST(SourceStreams, DescribeAndEverythingOfARealSource) {
  OpenedSource source(MediaFixtures::H264AacSubripMkv().string());
  const auto kinds = SourceStreams::Kinds(source.Get());
  ASSERT_EQ(kinds, (std::vector<TrackKind>{TrackKind::Video, TrackKind::Audio, TrackKind::Audio, TrackKind::Subtitle}));
  const ProbeResult picked = SourceStreams::Describe(source.Get(), StreamChoice::Select(kinds, -1));
  EXPECT_EQ(picked.video_codec, "h264");
  EXPECT_EQ(picked.height, 72);
  EXPECT_EQ(picked.video_bit_depth, 8);
  EXPECT_EQ(picked.audio_codecs, (std::vector<std::string>{"aac/lc"}));
  EXPECT_EQ(picked.audio_channels, 2);
  // Sound track 1 is stream 2 of this file, so the facts switch from stereo aac to six-channel
  // eac3.
  const ProbeResult wide = SourceStreams::Describe(source.Get(), StreamChoice::Select(kinds, 1));
  EXPECT_EQ(wide.audio_codecs, (std::vector<std::string>{"eac3"}));
  EXPECT_EQ(wide.audio_channels, 6);
  EXPECT_TRUE(SourceStreams::CarriesSound(source.Get(), {1}));
  EXPECT_FALSE(SourceStreams::CarriesVideo(source.Get(), {1, 3}));
  EXPECT_FALSE(StreamChoice::Nameless(source.Get(), {0, 1}));

  const auto everything = SourceStreams::Everything(source.Get());
  // Asserted because the lines below index up to element 3.
  ASSERT_EQ(everything.size(), 4u);
  EXPECT_EQ(everything[0], (MediaStreamInfo{"video", "h264", "", "", "", 0, 0, 0}));
  EXPECT_EQ(everything[1], (MediaStreamInfo{"audio", "aac", "", "eng", "Main", 0, 0, 0}));
  EXPECT_EQ(everything[3], (MediaStreamInfo{"subtitle", "subrip", "", "fre", "Forced", 0, 0, 0}));
  // Keys match in any letter case.
  EXPECT_EQ(SourceStreams::Tag(source.Get()->streams[1]->metadata, "LANGUAGE"), "eng");
  EXPECT_EQ(SourceStreams::Tag(source.Get()->streams[0]->metadata, "title"), "");
  EXPECT_EQ(SourceStreams::Profile(AV_CODEC_ID_AAC, FF_PROFILE_UNKNOWN), "");
  EXPECT_EQ(SourceStreams::Profile(AV_CODEC_ID_AAC, FF_PROFILE_AAC_HE_V2), "he-aacv2");
}

}  // namespace
}  // namespace morvanta::media
