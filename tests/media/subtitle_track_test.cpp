/*
 * Checks the conversion of text subtitles to WebVTT, from a source stream to the finished file.
 * WebVttFile supplies a real SubRip stream and a WebVTT muxer, and Cue builds decoded subtitles by
 * hand. The order matters: Build prepares the output stream, Start writes the header, cues pass
 * through Deliver or Encode, and Finish writes the trailer and reads the text back.
 */
#include "media/subtitle_track.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "media/ffmpeg_runtime.h"
#include "support/media_fixtures.h"
#include "temp_folder.h"

namespace morvanta::media {
namespace {

namespace fs = std::filesystem;
using testing::MediaFixtures;
using testing::TempFolder;

// The SubRip stream of a fixture converted into a WebVTT file.
class WebVttFile {
 public:
  WebVttFile() : av_(FFmpegRuntime::Api()) {
    FFmpegError error;
    source_ = SourceHandle::Open(MediaFixtures::H264AacSubripMkv().string(), nullptr, nullptr, error);
    EXPECT_TRUE(error.Succeeded());
    av_.avformat_find_stream_info(source_.Live(), nullptr);
    output_ = OutputContextHandle::Create("webvtt", path_.string(), error);
    EXPECT_TRUE(error.Succeeded());
    stream_ = av_.avformat_new_stream(output_.Live(), nullptr);
  }
  // Stream 3 is the SubRip track of this fixture, after one video and two sound streams.
  AVStream* Subtitles() const { return source_.Live()->streams[3]; }
  AVStream* Output() const { return stream_; }
  AVFormatContext* Muxer() const { return output_.Live(); }
  // Call this after Build, since the header needs the codec parameters set there. The time base is
  // read after avformat_write_header because a muxer may change it in that call.
  void Start(SubtitleTrack& track) {
    ASSERT_TRUE(output_.OpenIo(path_.string()).Succeeded());
    ASSERT_GE(av_.avformat_write_header(output_.Live(), nullptr), 0);
    track.Carrier().Adopt(stream_->time_base, 0);
  }
  std::string Finish() {
    // The trailer and Close come before the read, so that buffered output has reached the file.
    av_.av_write_trailer(output_.Live());
    output_.Close();
    std::ifstream in(path_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  const LibAv& av_;
  // The order of these members matters: path_ is built from folder_, and output_ is destroyed
  // before folder_.
  TempFolder folder_;
  fs::path path_ = folder_ / "cues.vtt";
  SourceHandle source_;
  OutputContextHandle output_;
  AVStream* stream_ = nullptr;
};

// A decoded cue holding `text`, as a text decoder leaves it.
AVSubtitle Cue(int64_t pts, uint32_t start_ms, uint32_t end_ms, const char* text) {
  const LibAv& av = FFmpegRuntime::Api();
  AVSubtitle cue{};
  cue.pts = pts;
  cue.start_display_time = start_ms;
  cue.end_display_time = end_ms;
  cue.num_rects = 1;
  // avsubtitle_free releases the rectangles with FFmpeg's own allocator, so they have to be
  // allocated with it as well.
  cue.rects = static_cast<AVSubtitleRect**>(av.av_mallocz(sizeof(AVSubtitleRect*)));
  cue.rects[0] = static_cast<AVSubtitleRect*>(av.av_mallocz(sizeof(AVSubtitleRect)));
  cue.rects[0]->type = SUBTITLE_ASS;
  // FFmpeg's ASS events carry eight comma-separated fields before the text, which is why the
  // prefix ends in an empty field.
  const std::string ass = std::string("0,0,Default,,0,0,0,,") + text;
  // The extra byte is already zero from av_mallocz and terminates the string.
  cue.rects[0]->ass = static_cast<char*>(av.av_mallocz(ass.size() + 1));
  std::memcpy(cue.rects[0]->ass, ass.data(), ass.size());
  return cue;
}

TEST(SubtitleTrack, PicturesAreRefusedWhenTheTrackIsBuilt) {
  WebVttFile file;
  TempFolder folder;
  FFmpegError error;
  // This second context is never written; it just owns a stream that can be labelled as picture
  // subtitles.
  OutputContextHandle other = OutputContextHandle::Create("matroska", (folder / "x.mkv").string(), error);
  AVStream* pictures = FFmpegRuntime::Api().avformat_new_stream(other.Live(), nullptr);
  pictures->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
  pictures->codecpar->codec_id = AV_CODEC_ID_DVD_SUBTITLE;
  SubtitleTrack track;
  error = track.Build(pictures, file.Output());
  EXPECT_EQ(error.failure, FFmpegFailure::Unsupported);
  EXPECT_EQ(error.code, AVERROR_ENCODER_NOT_FOUND);
  EXPECT_EQ(error.detail, "subtitle codec dvd_subtitle is drawn as pictures and cannot become WebVTT");
  EXPECT_TRUE(SubtitleTrack::Convertible(AV_CODEC_ID_SUBRIP));
  EXPECT_FALSE(SubtitleTrack::Convertible(AV_CODEC_ID_HDMV_PGS_SUBTITLE));
  EXPECT_EQ(SubtitleTrack::CodecName(AV_CODEC_ID_MOV_TEXT), "mov_text");
}

TEST(SubtitleTrack, CuesAreNormalisedOversizedOnesDroppedAndCounted) {
  WebVttFile file;
  SubtitleTrack track;
  ASSERT_TRUE(track.Build(file.Subtitles(), file.Output()).Succeeded());
  EXPECT_EQ(file.Output()->codecpar->codec_id, AV_CODEC_ID_WEBVTT);
  file.Start(track);

  PacketHandle big = PacketHandle::Allocate();
  // One byte above the 65536 limit. The payload is left unfilled because the size alone causes the
  // refusal.
  ASSERT_GE(FFmpegRuntime::Api().av_new_packet(big.Live(), 65537), 0);
  const FFmpegError refused = track.Deliver(big.Live(), file.Muxer());
  EXPECT_EQ(refused.failure, FFmpegFailure::Unsupported);
  EXPECT_EQ(refused.detail, "the cue carries 65537 bytes, more than the 65536 a cue may hold");
  // Deliver did not count the refusal itself, as the first Drop still reports cue 1. Each Drop
  // call adds one, even for the same error.
  EXPECT_EQ(track.Drop(refused), "subtitle cue 1 was dropped: " + refused.detail);
  EXPECT_EQ(track.Drop(refused), "subtitle cue 2 was dropped: " + refused.detail);

  // A cue without a timestamp cannot be placed, so Encode succeeds but writes nothing, and it is
  // not counted as dropped.
  AVSubtitle untimed = Cue(AV_NOPTS_VALUE, 0, 1000, "Never");
  EXPECT_TRUE(track.Encode(untimed, file.Muxer()).Succeeded());
  // Encode leaves the cue with its caller, which has to free it.
  FFmpegRuntime::Api().avsubtitle_free(&untimed);
  // pts is in microseconds and the display times are milliseconds relative to it: 1 s + 500 ms
  // gives 00:01.500, and 1 s + 2500 ms gives 00:03.500.
  AVSubtitle cue = Cue(1000000, 500, 2500, "Hello");
  EXPECT_TRUE(track.Encode(cue, file.Muxer()).Succeeded());
  FFmpegRuntime::Api().avsubtitle_free(&cue);
  EXPECT_EQ(track.Dropped(), 2);

  const std::string text = file.Finish();
  EXPECT_NE(text.find("00:01.500 --> 00:03.500\nHello"), std::string::npos) << text;
  EXPECT_EQ(text.find("Never"), std::string::npos);
  // After Dispose the accessors throw instead of handing out released handles.
  track.Dispose();
  EXPECT_THROW(track.Reader(), ObjectDisposed);
  EXPECT_THROW(track.Writer(), ObjectDisposed);
  EXPECT_THROW(track.Encoded(), ObjectDisposed);
  EXPECT_THROW(track.Carrier(), ObjectDisposed);
}

}  // namespace
}  // namespace morvanta::media
