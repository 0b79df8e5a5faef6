// Real transcodes of generated sources into HLS, checked as a player needs them; the run's own
// refusals; hardware rungs on a machine without a GPU; a stop in the middle.
#include "media/encode_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "media/codec_ladder.h"
#include "media/encode_pipeline.h"
#include "media/ffmpeg_runtime.h"
#include "support/hls_checks.h"
#include "support/media_fixtures.h"
#include "support/media_tool.h"
#include "temp_folder.h"

namespace morvanta::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ExpectAlignedRendition;
using testing::ExpectPlayable;
using testing::WaitForExit;
using testing::MediaFixtures;
using testing::MediaTool;
using testing::PacketSpan;
using testing::PlaylistSegments;
using testing::ReadFileText;
using testing::TempFolder;

// These two lists repeat the x264 and x264/smaller rungs of CodecLadder by hand, so they have to
// be changed together with the ladder.
const std::vector<std::string> kX264 = {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "3M"};
const std::vector<std::string> kX264Smaller = {"-vf", "scale=-2:1080", "-c:v", "libx264", "-preset", "veryfast",
                                               "-b:v", "3M"};

// Gives just the input half of an ffmpeg command line. The callers append further inputs, the
// codecs and the output, in that order, because ffmpeg applies options to the file that follows
// them.
std::vector<std::string> Picture(const std::string& size, int rate, int seconds) {
  return {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=" + std::to_string(rate) +
                                   ":duration=" + std::to_string(seconds)};
}

// MPEG-2 320x180 25 fps + AC-3 5.1 (noise, so the encoder spends its bit rate), 8 s, in MPEG-TS.
fs::path Mpeg2Ac3Surround() {
  auto arguments = Picture("320x180", 25, 8);
  arguments.insert(arguments.end(), {"-f", "lavfi", "-i", "anoisesrc=duration=8:amplitude=0.3", "-c:v", "mpeg2video",
                                     "-q:v", "4", "-c:a", "ac3", "-ac", "6", "-b:a", "384k", "{out}"});
  return MediaFixtures::Make("encode_mpeg2_ac3_51", ".ts", arguments);
}

// H.264 + AAC stereo + SubRip (cues 1-2 s and 4.5-5.5 s), 7 s, in Matroska.
fs::path H264WithSubtitles() {
  // The process id in the name keeps test processes running side by side from overwriting each
  // other's cues.
  const fs::path cues = fs::temp_directory_path() / ("encode-cues-" + std::to_string(::getpid()) + ".srt");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // ffmpeg reads the file.
  std::ofstream(cues) << "1\n00:00:01,000 --> 00:00:02,000\nFirst\n\n2\n00:00:04,500 --> 00:00:05,500\nSecond\n\n";
  auto arguments = Picture("160x90", 25, 7);
  // Inputs are numbered in order: 0 is the picture, 1 the tone, 2 the cues. With 25 frames a
  // second, -g 25 limits the distance between key frames to one second.
  arguments.insert(arguments.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=7", "-i", cues.string(),
                                     "-map", "0:v", "-map", "1:a", "-map", "2:s", "-c:v", "libx264", "-preset",
                                     "ultrafast", "-g", "25", "-c:a", "aac", "-ac", "2", "-c:s", "srt", "{out}"});
  const fs::path made = MediaFixtures::Make("encode_h264_srt", ".mkv", arguments);
  // The cues are copied into the Matroska file, so the text file is not needed after Make returns.
  fs::remove(cues);
  return made;
}

// MPEG-2 3840x2160 at 25 fps, 1 s, no sound.
fs::path Mpeg2Uhd() {
  // One second is enough to check the scaled size, and encoding 2160 lines is slow.
  auto arguments = Picture("3840x2160", 25, 1);
  arguments.insert(arguments.end(), {"-c:v", "mpeg2video", "-q:v", "10", "{out}"});
  return MediaFixtures::Make("encode_mpeg2_2160", ".ts", arguments);
}

// H.264 320x180 25 fps with a key frame every second + AAC stereo, 12 s, in Matroska.
fs::path H264Twelve() {
  auto arguments = Picture("320x180", 25, 12);
  // The one-second key frames matter to the seek test, which expects the output to begin at a key
  // frame close to the requested offset.
  arguments.insert(arguments.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=12", "-c:v", "libx264",
                                     "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-ac", "2", "{out}"});
  return MediaFixtures::Make("encode_h264_12s", ".mkv", arguments);
}

// H.264 320x180 25 fps + AAC stereo, 60 s, in Matroska: long enough to be stopped in the middle.
fs::path H264Minute() {
  auto arguments = Picture("320x180", 25, 60);
  arguments.insert(arguments.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=60", "-c:v", "libx264",
                                     "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-ac", "2", "{out}"});
  return MediaFixtures::Make("encode_h264_60s", ".mkv", arguments);
}

// The same 3 s of H.264 + AAC in MPEG-TS twice, byte for byte: the clock goes back half-way.
fs::path ClockGoesBack() {
  auto arguments = Picture("160x90", 25, 3);
  arguments.insert(arguments.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:v", "libx264",
                                     "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-ac", "2", "{out}"});
  const fs::path part = MediaFixtures::Make("encode_clock_part", ".ts", arguments);
  // The doubled file is kept beside its part and reused by later calls.
  const fs::path twice = part.parent_path() / (part.stem().string() + "-twice.ts");
  if (!fs::exists(twice)) {
    // It is written under a name of its own and then renamed, so another test process does not
    // pick up a half-written file. Both names are in one folder, which keeps the rename within a
    // single file system.
    const fs::path temporary = part.parent_path() / ("encode-twice-" + std::to_string(::getpid()) + ".ts");
    const std::string bytes = ReadFileText(part);
    // MPEG-TS is a run of self-contained packets with no index at the front, so two copies in a
    // row are still readable. The second copy repeats the time stamps of the first.
    std::ofstream(temporary, std::ios::binary) << bytes << bytes;
    fs::rename(temporary, twice);
  }
  return twice;
}

// Sound is converted unless copy_audio is set. That is why a picture-copy rung with the default
// argument is still a valid plan, while the same rung with copied sound is refused.
EncodePlan PlanFor(const fs::path& source, const fs::path& folder, const std::vector<std::string>& rung,
                   bool copy_audio = false) {
  EncodePlan plan;
  plan.output.url = source.string();
  plan.output.session_directory = folder.string();
  plan.output.segment_type = "mpegts";
  plan.video = EncoderRung::From(rung);
  plan.copy_audio = copy_audio;
  return plan;
}

// Waits with a limit so that a hung encode fails instead of blocking the suite. EXPECT is used
// because ASSERT cannot return from a function that has a result.
std::shared_ptr<EncodeRun> Finished(const EncodePlan& plan) {
  auto run = EncodeRun::Begin(plan);
  EXPECT_TRUE(WaitForExit(*run, 120s));
  return run;
}

std::string Entry(const fs::path& file, const std::string& select, const std::string& entry) {
  return MediaTool::StreamEntry(file, select, entry);
}

// Bits per second of the packets `select` names, over their span.
double Bitrate(const fs::path& file, const std::string& select) {
  // csv=p=0 prints the bare packet sizes, one to a line, ready to be summed.
  const auto result = MediaTool::Run({"ffprobe", "-v", "error", "-select_streams", select, "-show_entries",
                                      "packet=size", "-of", "csv=p=0", file.string()});
  std::istringstream lines(result.output);
  double bytes = 0;
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty()) bytes += std::stod(line);
  const auto span = PacketSpan(file, select);
  // Bytes times eight over the span in seconds: 192000 bytes over 8 s give 192000 bits per second.
  return bytes * 8 / (span.end - span.first);
}

TEST(EncodeRun, Mpeg2AndSurroundAc3BecomeH264AndStereoAac) {
  TempFolder folder;
  const fs::path session = folder / "s";
  auto run = Finished(PlanFor(Mpeg2Ac3Surround(), session, kX264));
  // A complete run also reports a failure value: EndOfStream together with exit code 0 is what
  // success looks like.
  EXPECT_EQ(run->Error().failure, FFmpegFailure::EndOfStream) << run->RecentOutput();
  EXPECT_EQ(run->ExitCode(), 0);
  EXPECT_TRUE(run->SourceAnswered());
  // Tracks() is optional, so it is checked before it is dereferenced on the next line.
  ASSERT_TRUE(run->Tracks());
  EXPECT_EQ(run->Tracks()->size(), 2u);
  ExpectPlayable(session, "stream.m3u8", "");

  const fs::path playlist = session / "stream.m3u8";
  EXPECT_EQ(Entry(playlist, "v:0", "codec_name"), "h264");
  EXPECT_EQ(Entry(playlist, "v:0", "pix_fmt"), "yuv420p");
  EXPECT_EQ(Entry(playlist, "v:0", "height"), "180");
  EXPECT_EQ(Entry(playlist, "a:0", "codec_name"), "aac");
  EXPECT_EQ(Entry(playlist, "a:0", "channels"), "2");
  // The tolerance accepts 153600 to 230400 bits per second.
  EXPECT_NEAR(Bitrate(playlist, "a:0"), 192000, 192000 * 0.2);

  // A key frame where each segment of the new playlist begins, none between: at the start, 1 s
  // later, then every 3 s.
  std::vector<double> keys;
  for (const auto& packet : MediaTool::Packets(playlist, "v:0"))
    if (packet.key && packet.pts) keys.push_back(*packet.pts);
  // Eight seconds hold key frames at 0, 1, 4 and 7 s after the start; the next would come at 10 s.
  // Checking the count first also catches extra key frames in between.
  ASSERT_EQ(keys.size(), 4u);
  for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_NEAR(keys[i] - keys[i - 1], i == 1 ? 1.0 : 3.0, 0.01);
}

TEST(EncodeRun, TenBitHevcBecomesEightBitH264) {
  TempFolder folder;
  auto run = Finished(PlanFor(MediaFixtures::Hevc10Mp4(), folder / "s", kX264));
  EXPECT_EQ(run->Error().failure, FFmpegFailure::EndOfStream) << run->RecentOutput();
  const fs::path playlist = folder / "s" / "stream.m3u8";
  ExpectPlayable(folder / "s", "stream.m3u8", "", 1);
  // Without a conversion to 8 bit, x264 would keep ten bits and write the High 10 profile, which
  // many players cannot decode.
  EXPECT_EQ(Entry(playlist, "v:0", "pix_fmt"), "yuv420p");
  EXPECT_EQ(Entry(playlist, "v:0", "profile"), "High");
}

TEST(EncodeRun, TheSmallerRungBringsA2160LineSourceDownTo1080) {
  TempFolder folder;
  auto run = Finished(PlanFor(Mpeg2Uhd(), folder / "s", kX264Smaller));
  EXPECT_EQ(run->Error().failure, FFmpegFailure::EndOfStream) << run->RecentOutput();
  const fs::path playlist = folder / "s" / "stream.m3u8";
  ExpectPlayable(folder / "s", "stream.m3u8", "", 1);
  EXPECT_EQ(Entry(playlist, "v:0", "height"), "1080");
  // The width follows from the aspect ratio: 3840 * 1080 / 2160 = 1920.
  EXPECT_EQ(Entry(playlist, "v:0", "width"), "1920");
}

TEST(EncodeRun, ASoundOnlySourceWithACopyRungConvertsItsSoundOnly) {
  TempFolder folder;
  // The copy rung asks for no picture encoder, so a source without a picture can go through it
  // while its sound is converted.
  auto run = Finished(PlanFor(MediaFixtures::AudioOnlyMp3(), folder / "s", {"-c:v", "copy"}));
  EXPECT_EQ(run->Error().failure, FFmpegFailure::EndOfStream) << run->RecentOutput();
  const fs::path playlist = folder / "s" / "stream.m3u8";
  ExpectPlayable(folder / "s", "stream.m3u8", "", 1, "a:0");
  EXPECT_EQ(Entry(playlist, "a:0", "codec_name"), "aac");
  // One channel stays one channel: the conversion brings surround down to stereo but does not
  // widen mono.
  EXPECT_EQ(Entry(playlist, "a:0", "channels"), "1");
  // An empty answer means that the output has no video stream.
  EXPECT_EQ(Entry(playlist, "v", "codec_name"), "");

  // An encoder rung does need a picture, so the same source ends as Unsupported with exit code 1.
  auto refused = Finished(PlanFor(MediaFixtures::AudioOnlyMp3(), folder / "t", kX264));
  EXPECT_EQ(refused->Error().failure, FFmpegFailure::Unsupported);
  EXPECT_EQ(refused->Error().detail, "the source carries no video to convert");
  EXPECT_EQ(refused->ExitCode(), 1);
}

TEST(EncodeRun, CarriesASubtitleTrackAsWebVtt) {
  TempFolder folder;
  const fs::path session = folder / "s";
  EncodePlan plan = PlanFor(H264WithSubtitles(), session, kX264);
  // The index counts subtitle tracks from zero, not streams of the file: this one is stream 2 but
  // subtitle 0.
  plan.output.subtitle_index = 0;
  auto run = Finished(plan);
  EXPECT_EQ(run->Error().failure, FFmpegFailure::EndOfStream) << run->RecentOutput();
  // With a subtitle track the picture playlist is called stream_0.m3u8 instead of stream.m3u8, and
  // the cues get a playlist of their own.
  ExpectPlayable(session, "stream_0.m3u8", "");
  const auto cues = MediaTool::Packets(session / "stream_0_vtt.m3u8");
  // Both cues must be there before they are indexed below; the playlist text is printed if they
  // are not.
  ASSERT_EQ(cues.size(), 2u) << ReadFileText(session / "stream_0_vtt.m3u8");
  // WebVTT times count from the source's start, as the cues do.
  EXPECT_NEAR(*cues[0].pts, 1.0, 0.1);
  EXPECT_NEAR(cues[0].duration, 1.0, 0.05);
  EXPECT_NEAR(*cues[1].pts, 4.5, 0.1);
  // The encoder times pictures in frames: within one frame (25 fps).
  ExpectAlignedRendition(session, H264WithSubtitles(), 0.04);

  // The source has a single subtitle track, so index 1 is the first one missing. A separate
  // session folder keeps the files of the first run out of this one.
  plan.output.subtitle_index = 1;
  plan.output.session_directory = (folder / "t").string();
  auto missing = Finished(plan);
  EXPECT_EQ(missing->Error().detail, "the source has no subtitle track 1");
  // The flag tells a subtitle problem from one with the picture or sound, without reading the text
  // of the error.
  EXPECT_TRUE(missing->Error().about_subtitles);
  EXPECT_EQ(missing->ExitCode(), 1);
}

TEST(EncodeRun, ASeekOffsetStartsTheOutputThereWithTimeStampsNearTheStart) {
  TempFolder folder;
  // The full run supplies the reference: where time stamps begin when nothing is skipped.
  auto whole = Finished(PlanFor(H264Twelve(), folder / "whole", kX264));
  EncodePlan plan = PlanFor(H264Twelve(), folder / "later", kX264);
  plan.output.offset_ms = 6000;
  auto later = Finished(plan);
  EXPECT_EQ(later->Error().failure, FFmpegFailure::EndOfStream) << later->RecentOutput();
  ExpectPlayable(folder / "later", "stream.m3u8", "");
  const auto from_start = PacketSpan(folder / "whole" / "stream.m3u8");
  const auto from_offset = PacketSpan(folder / "later" / "stream.m3u8");
  // The skipped six seconds must not show in the time stamps: the output begins where the full run
  // begins, not 6 s later.
  EXPECT_NEAR(from_offset.first, from_start.first, 0.5);
  // From the last key frame at or before 6 s (the source has one every second) to the end.
  EXPECT_GE(from_offset.end - from_offset.first, 5.9);
  // A start at the 6 s key frame leaves 6 s, a start at the one before leaves 7 s; the bounds add
  // 0.1 s on either side.
  EXPECT_LE(from_offset.end - from_offset.first, 7.1);
  // The sound is checked on its own, since it could start apart from the picture after a seek.
  const auto sound = PacketSpan(folder / "later" / "stream.m3u8", "a:0");
  EXPECT_NEAR(sound.first, from_start.first, 0.5);
}

TEST(EncodeRun, ACopiedPictureWhoseClockGoesBackIsCarriedOn) {
  TempFolder folder;
  // A copied picture keeps the source's packets, so the backward jump reaches the output unless
  // the run evens it out. A converted one would not test this.
  auto run = Finished(PlanFor(ClockGoesBack(), folder / "s", {"-c:v", "copy"}));
  EXPECT_EQ(run->Error().failure, FFmpegFailure::EndOfStream) << run->RecentOutput();
  EXPECT_EQ(run->ExitCode(), 0);
  ExpectPlayable(folder / "s", "stream.m3u8", "");
  // Both halves together last about 6 s, and one alone about 3 s, so 5.5 tells them apart.
  EXPECT_GT(PacketSpan(folder / "s" / "stream.m3u8").end - PacketSpan(folder / "s" / "stream.m3u8").first, 5.5)
      << "both halves are there";
}

// The encoder makes a key frame where the new playlist's segments begin: about 1 s, then every
// 3 s, although it keeps a key frame every 3 s of its own.
TEST(EncodeRun, ANewPlaylistStartsWithAOneSecondSegment) {
  TempFolder folder;
  auto run = Finished(PlanFor(H264Twelve(), folder / "s", kX264));
  EXPECT_EQ(run->ExitCode(), 0) << run->RecentOutput();
  const auto segments = PlaylistSegments(folder / "s" / "stream.m3u8");
  // ASSERT protects the indexing in the loop below.
  ASSERT_EQ(segments.size(), 5u);  // 1 + 3 + 3 + 3 and the last two seconds
  const double expected[] = {1.0, 3.0, 3.0, 3.0};
  // Four lengths are listed for five segments: the last holds what remains and its length is not
  // checked here.
  for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_NEAR(segments[i].extinf, expected[i], 0.05) << i;
  ExpectPlayable(folder / "s", "stream.m3u8", "");
}

TEST(EncodeRun, APlanThatConvertsNothingIsRefusedAtOnce) {
  TempFolder folder;
  // Copying the picture and, through the last argument, the sound as well leaves nothing to
  // encode.
  auto run = Finished(PlanFor(H264Twelve(), folder / "s", {"-c:v", "copy"}, true));
  const FFmpegError error = run->Error();
  EXPECT_EQ(error.code, AVERROR_ENCODER_NOT_FOUND);
  EXPECT_EQ(error.failure, FFmpegFailure::Unsupported);
  EXPECT_EQ(error.detail, "the plan encodes neither the picture nor the sound");
  EXPECT_EQ(run->ExitCode(), 1);
  // The refusal comes before the source is heard from and before the session folder is made, so
  // nothing is left to clean up.
  EXPECT_FALSE(run->SourceAnswered());
  EXPECT_FALSE(fs::exists(folder / "s"));
}

TEST(EncodeRun, HardwareRungsEndUnsupportedAboutTheVideoEncoderHere) {
  // With a render device the vaapi rung might really work, and the expected failure would not
  // come.
  if (fs::exists("/dev/dri/renderD128")) GTEST_SKIP() << "this machine has a render device";
  // The rungs come from the ladder itself, so one added there is tested here as well. Each gets a
  // fresh folder, and the trace names it in a failure.
  for (const auto& rung : CodecLadder::HardwareEncoders(FFmpegRuntime::kLinux)) {
    SCOPED_TRACE(rung.mode);
    TempFolder folder;
    auto run = Finished(PlanFor(MediaFixtures::Mpeg2Ac3Ts(), folder / "s", rung.args));
    const FFmpegError error = run->Error();
    EXPECT_EQ(error.failure, FFmpegFailure::Unsupported) << error.detail;
    // The flag places the fault with the video encoder, so a caller can tell it from trouble with
    // the source.
    EXPECT_TRUE(error.about_video_encoder);
    EXPECT_EQ(run->ExitCode(), 1);
    if (rung.mode == "vaapi") {
      // rfind with position 0 tests for a prefix. The rest of the message is the system's own
      // error text, which can differ between machines.
      EXPECT_EQ(error.detail.rfind("av_hwdevice_ctx_create(vaapi) failed: ", 0), 0u) << error.detail;
    }
  }
}

TEST(EncodeRun, AStopInTheMiddleEndsCanceledWithTheTrailerWritten) {
  TempFolder folder;
  const fs::path session = folder / "s";
  auto run = EncodeRun::Begin(PlanFor(H264Minute(), session, kX264));
  const auto limit = std::chrono::steady_clock::now() + 60s;
  // Waits until this segment is on disk, so the stop hits an encode in full swing. The loop also
  // ends if the run finishes early or 60 s pass.
  while (!fs::exists(session / "seg00001.ts") && !run->HasExited() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(5ms);
  // A run that had already ended would make the stop meaningless, hence the one-minute source and
  // the ASSERT.
  ASSERT_FALSE(run->HasExited()) << run->RecentOutput();
  run->KillTree();
  ASSERT_TRUE(WaitForExit(*run));
  EXPECT_EQ(run->Error().failure, FFmpegFailure::Canceled) << run->Error().detail;
  // A stop is not an error for the exit code: it is 0, where the refusals above give 1. Canceled
  // is what tells it from a complete run.
  EXPECT_EQ(run->ExitCode(), 0);
  // The end marker shows that the playlist was closed properly. Without it a player would go on
  // reloading and wait for more segments.
  EXPECT_TRUE(ReadFileText(session / "stream.m3u8").ends_with("#EXT-X-ENDLIST\n"));
  // Decoding the result also covers the segment that was being written when the stop came.
  EXPECT_EQ(MediaTool::DecodeErrors(session / "stream.m3u8"), "");
}

}  // namespace
}  // namespace morvanta::media
