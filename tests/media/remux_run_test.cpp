/*
 * Runs real copies of generated sources into HLS folders and checks the handle, the files and the
 * playlists. The helpers at the top make the sources once and keep them beside the test program,
 * so later runs reuse them. Most tests fill a plan with PlanFor, begin a run, wait for its exit
 * and then read its error kind, exit code and segments. The later ones cover stops, refusals and
 * calls from several threads at once.
 */
#include "media/remux_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "media/remux_pipeline.h"
#include "support/loopback_file_server.h"
#include "support/media_fixtures.h"
#include "support/hls_checks.h"
#include "support/media_tool.h"
#include "temp_folder.h"

namespace morvanta::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ExpectAlignedRendition;
using testing::ExpectPlayable;
using testing::WaitForExit;
using testing::LoopbackFileServer;
using testing::PacketSpan;
using testing::PlaylistSegments;
using testing::ReadFileText;
using testing::MediaFixtures;
using testing::MediaTool;
using testing::ProbedPacket;
using testing::TempFolder;

fs::path FixtureFolder() {
  std::error_code error;
  // The folder lies next to the running executable, which Linux exposes as this link, so it
  // doesn't depend on the directory the tests are started from.
  const fs::path folder = fs::read_symlink("/proc/self/exe", error).parent_path() / "media-fixtures";
  fs::create_directories(folder);
  return folder;
}

// Two cues: 1.0-2.0 s and 4.5-5.5 s.
fs::path TwoCues() {
  const fs::path file = FixtureFolder() / "two-cues.srt";
  if (!fs::exists(file)) {
    // The file is written under a name holding the process id and then renamed. Another test
    // process looking for it finds either nothing or the whole file, not half of it.
    const fs::path temporary = FixtureFolder() / ("two-cues" + std::to_string(::getpid()) + ".srt");
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the rename.
    std::ofstream(temporary) << "1\n00:00:01,000 --> 00:00:02,000\nFirst\n\n2\n00:00:04,500 --> 00:00:05,500\nSecond\n\n";
    fs::rename(temporary, file);
  }
  return file;
}

std::vector<std::string> Picture(int seconds) {
  // The picture is input 0 and the tone input 1. The -map options of the callers rely on this
  // order, and the rate of 25 lets a key frame interval of 25 mean one second.
  return {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=" + std::to_string(seconds),
          "-f", "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(seconds)};
}

// H.264 + AAC stereo + SubRip, 7 s, a key frame every second, in Matroska.
fs::path H264Mkv() {
  auto arguments = Picture(7);
  // The cues come after the two inputs from Picture, which makes them input 2. Once -map is used
  // nothing is picked automatically, so all three streams are named.
  arguments.insert(arguments.end(), {"-i", TwoCues().string(), "-map", "0:v", "-map", "1:a", "-map", "2:s", "-c:v",
                                     "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-ac", "2", "-c:s",
                                     "srt", "{out}"});
  return MediaFixtures::Make("copy_h264_aac_srt", ".mkv", arguments);
}

// HEVC 8-bit + AAC stereo, 7 s, a key frame every second, in Matroska.
fs::path HevcMkv() {
  auto arguments = Picture(7);
  arguments.insert(arguments.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-x265-params",
                                     "keyint=25:min-keyint=25:log-level=error", "-c:a", "aac", "-ac", "2", "{out}"});
  return MediaFixtures::Make("copy_hevc_aac", ".mkv", arguments);
}

// The same 3 s of MPEG-TS twice, byte for byte: the clock goes back to its start half-way.
fs::path CopiedClockGoesBack() {
  auto arguments = Picture(3);
  arguments.insert(arguments.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-ac", "2",
                                     "{out}"});
  const fs::path part = MediaFixtures::Make("copy_part", ".ts", arguments);
  // The name is taken from the part's own file name, so a part made under another name gets its
  // own doubled file.
  const fs::path file = FixtureFolder() / (part.stem().string() + "-twice.ts");
  if (!fs::exists(file)) {
    const fs::path temporary = FixtureFolder() / ("twice" + std::to_string(::getpid()) + ".ts");
    {
      std::ifstream in(part, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // MPEG-TS has no header for the whole file, so two copies in a row are still one readable
      // stream. Its time stamps run for 3 s and then start over.
      std::ofstream(temporary, std::ios::binary) << bytes << bytes;
    }
    fs::rename(temporary, file);
  }
  return file;
}

RemuxPlan PlanFor(const std::string& url, const fs::path& folder) {
  RemuxPlan plan;
  plan.url = url;
  plan.session_directory = folder.string();
  plan.segment_type = "mpegts";
  return plan;
}

// "name" is `prefix`, digits, `suffix`.
bool Numbered(const std::string& name, const std::string& prefix, const std::string& suffix) {
  // The length test demands at least one digit, so "seg.ts" is no match. It also keeps the
  // unsigned subtraction in the loop from wrapping. For "seg00000.ts" the loop looks at positions
  // 3 to 7.
  if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 || !name.ends_with(suffix)) return false;
  for (std::size_t i = prefix.size(); i < name.size() - suffix.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

std::vector<std::string> Files(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory entries come in no particular order; sorting makes the list the same each time.
  std::sort(names.begin(), names.end());
  return names;
}

// The ffmpeg command's copy of the same source with the same muxer options; its first time stamp.
double CommandStart(const fs::path& source, const fs::path& folder, bool fmp4) {
  fs::create_directories(folder);
  // The command serves as the yardstick: a run's first time stamp is compared with the one ffmpeg
  // itself produces, so the tests needn't assume what the muxer adds to it.
  std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-v", "error", "-fflags", "+genpts+discardcorrupt", "-i",
                                        source.string(), "-map", "0:v:0", "-map", "0:a:0", "-c", "copy", "-max_delay",
                                        "700000"};
  // Without this tag ffmpeg may mark HEVC in MP4 as hev1, which Apple players don't accept.
  if (fmp4) arguments.insert(arguments.end(), {"-tag:v", "hvc1"});
  arguments.insert(arguments.end(), {"-f", "hls", "-hls_time", "3", "-hls_init_time", "1", "-hls_list_size", "0",
                                     "-hls_flags", "append_list", "-hls_playlist_type", "event", "-hls_allow_cache", "1"});
  if (fmp4) arguments.insert(arguments.end(), {"-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4"});
  arguments.insert(arguments.end(), {"-hls_segment_filename", (folder / (fmp4 ? "seg%05d.m4s" : "seg%05d.ts")).string(),
                                     (folder / "stream.m3u8").string()});
  const auto result = MediaTool::Run(arguments);
  EXPECT_EQ(result.exit_code, 0) << result.output << " " << source;
  return PacketSpan(folder / "stream.m3u8").first;
}

TEST(RemuxRun, CopiesH264AndAacIntoTsSegments) {
  TempFolder folder;
  const fs::path session = folder / "s1";
  auto run = RemuxRun::Begin(PlanFor(H264Mkv().string(), session));
  ASSERT_TRUE(WaitForExit(*run));
  // EndOfStream is what a complete copy reports, so it goes together with exit code zero.
  EXPECT_EQ(run->Error().failure, FFmpegFailure::EndOfStream) << run->RecentOutput();
  EXPECT_EQ(run->ExitCode(), 0);
  EXPECT_TRUE(run->SourceAnswered());
  ASSERT_TRUE(run->Tracks());
  // The list describes the source: picture, sound and cues. The cues are counted although no
  // subtitle was asked for and the folder holds no WebVTT files.
  EXPECT_EQ(run->Tracks()->size(), 3u);
  for (const auto& name : Files(session))
    EXPECT_TRUE(name == "stream.m3u8" || Numbered(name, "seg", ".ts")) << name;
  ExpectPlayable(session, "stream.m3u8", "");
  // The command writes to a folder of its own, outside the session, so its segments don't mix with
  // the run's.
  EXPECT_NEAR(PacketSpan(session / "stream.m3u8").first, CommandStart(H264Mkv(), folder / "command", false), 0.1);
}

TEST(RemuxRun, CopiesHevcIntoFmp4WithTheHvc1Tag) {
  TempFolder folder;
  const fs::path session = folder / "s2";
  RemuxPlan plan = PlanFor(HevcMkv().string(), session);
  // Fragmented MP4 keeps the codec setup in a separate init.mp4, which is why that name is allowed
  // below and handed to ExpectPlayable.
  plan.segment_type = "fmp4";
  auto run = RemuxRun::Begin(plan);
  ASSERT_TRUE(WaitForExit(*run));
  EXPECT_EQ(run->Error().failure, FFmpegFailure::EndOfStream) << run->RecentOutput();
  for (const auto& name : Files(session))
    EXPECT_TRUE(name == "stream.m3u8" || name == "init.mp4" || Numbered(name, "seg", ".m4s")) << name;
  ExpectPlayable(session, "stream.m3u8", "init.mp4");
  EXPECT_EQ(MediaTool::StreamEntry(session / "stream.m3u8", "v:0", "codec_tag_string"), "hvc1");
  EXPECT_NEAR(PacketSpan(session / "stream.m3u8").first, CommandStart(HevcMkv(), folder / "command", true), 0.1);
}

TEST(RemuxRun, CarriesSubRipAsAWebVttRendition) {
  TempFolder folder;
  const fs::path session = folder / "s3";
  RemuxPlan plan = PlanFor(H264Mkv().string(), session);
  // Subtitles are counted from 0 among themselves. Choosing one also changes the file names: the
  // playlist becomes stream_0.m3u8 and the segments start with seg_0_.
  plan.subtitle_index = 0;
  auto run = RemuxRun::Begin(plan);
  ASSERT_TRUE(WaitForExit(*run));
  EXPECT_EQ(run->Error().failure, FFmpegFailure::EndOfStream) << run->RecentOutput();
  for (const auto& name : Files(session))
    EXPECT_TRUE(name == "stream_0.m3u8" || name == "stream_0_vtt.m3u8" || Numbered(name, "seg_0_", ".ts") ||
                Numbered(name, "stream_0", ".vtt"))
        << name;
  ExpectPlayable(session, "stream_0.m3u8", "");
  // WebVTT times count from the source's start, as the cues do.
  const auto cues = MediaTool::Packets(session / "stream_0_vtt.m3u8");
  // One packet per cue; a cue repeated in a second segment would raise the count.
  ASSERT_EQ(cues.size(), 2u) << ReadFileText(session / "stream_0_vtt.m3u8");
  EXPECT_NEAR(*cues[0].pts, 1.0, 0.1);
  EXPECT_NEAR(cues[0].duration, 1.0, 0.05);
  EXPECT_NEAR(*cues[1].pts, 4.5, 0.1);
  ExpectAlignedRendition(session, H264Mkv());
}

TEST(RemuxRun, LiveHlsSourceOnALoopbackServerIsCopiedUntilStopped) {
  LoopbackFileServer server(MediaFixtures::HlsFolder());
  TempFolder folder;
  const fs::path session = folder / "live";
  RemuxPlan plan = PlanFor(server.Url("/live/user/pass/index.m3u8"), session);
  plan.live = true;
  plan.user_agent = "VadeDazizi/1.0";
  auto run = RemuxRun::Begin(plan);
  const auto end = std::chrono::steady_clock::now() + 20s;
  // Tracks appear once the source has been opened, so this waits for the copy to get going. An
  // early exit or the 20 s limit also ends the loop, and the check below then reports it.
  while (!run->Tracks() && !run->HasExited() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1500ms);  // the source has delivered what it has and waits for more
  EXPECT_FALSE(run->HasExited()) << run->RecentOutput();
  run->KillTree();  // a stop mid-copy
  ASSERT_TRUE(WaitForExit(*run));
  EXPECT_EQ(run->Error().failure, FFmpegFailure::Canceled) << run->RecentOutput();
  EXPECT_EQ(run->ExitCode(), 0);
  // The password is part of the source URL and must not reach the log text that the run hands out.
  EXPECT_EQ(run->RecentOutput().find("pass"), std::string::npos);
  // What was copied before the stop must be playable, so the playlist and the last segment have to
  // be finished properly.
  ExpectPlayable(session, "stream.m3u8", "", 1);
}

TEST(RemuxRun, ALiveWindowDeletesOlderSegmentsAndAnEventKeepsThemAll) {
  TempFolder folder;
  RemuxPlan live = PlanFor(H264Mkv().string(), folder / "window");
  live.live = true;
  // One segment stays in the playlist, and the files of those that fell out are deleted, as the
  // missing seg00000.ts shows.
  live.rewind_segment_count = 1;
  RemuxPlan event = PlanFor(H264Mkv().string(), folder / "event");
  event.live = true;  // no rewind window: an event playlist
  auto window_run = RemuxRun::Begin(live);
  auto event_run = RemuxRun::Begin(event);
  ASSERT_TRUE(WaitForExit(*window_run));
  ASSERT_TRUE(WaitForExit(*event_run));
  const auto kept = PlaylistSegments(folder / "window" / "stream.m3u8");
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_FALSE(fs::exists(folder / "window" / "seg00000.ts"));
  // An event playlist promises that entries are not removed, so a sliding window must not carry
  // any type.
  EXPECT_EQ(ReadFileText(folder / "window" / "stream.m3u8").find("#EXT-X-PLAYLIST-TYPE"), std::string::npos);
  const auto all = PlaylistSegments(folder / "event" / "stream.m3u8");
  EXPECT_GE(all.size(), 3u);
  for (const auto& segment : all) EXPECT_TRUE(fs::exists(folder / "event" / segment.name)) << segment.name;
  EXPECT_NE(ReadFileText(folder / "event" / "stream.m3u8").find("#EXT-X-PLAYLIST-TYPE:EVENT"), std::string::npos);
}

// A run that starts a session's playlist makes its first segment about 1 s and the later ones
// about 3 s (the source has a key frame every second); a run into a folder whose playlist is
// already there, as a retried attempt that continues it, appends to it as before.
TEST(RemuxRun, ANewPlaylistStartsWithAOneSecondSegmentAndAContinuingRunAppends) {
  TempFolder folder;
  const fs::path session = folder / "s";
  auto first = RemuxRun::Begin(PlanFor(H264Mkv().string(), session));
  ASSERT_TRUE(WaitForExit(*first));
  EXPECT_EQ(first->ExitCode(), 0) << first->RecentOutput();
  const auto fresh = PlaylistSegments(session / "stream.m3u8");
  // The 7 s source divides into 1 + 3 + 3. Cuts are possible at key frames, and with one every
  // second these lengths come out nearly exact.
  ASSERT_EQ(fresh.size(), 3u);
  EXPECT_NEAR(fresh[0].extinf, 1.0, 0.05);
  EXPECT_NEAR(fresh[1].extinf, 3.0, 0.05);
  EXPECT_NEAR(fresh[2].extinf, 3.0, 0.05);
  EXPECT_EQ(ReadFileText(session / "stream.m3u8").find("#EXT-X-DISCONTINUITY"), std::string::npos);
  ExpectPlayable(session, "stream.m3u8", "");
  // Measures the packets as well, since the length written in the playlist could differ from what
  // the segment holds.
  EXPECT_NEAR(PacketSpan(session / fresh[0].name).end - PacketSpan(session / fresh[0].name).first, 1.0, 0.05);

  // Same plan and same folder, so this run finds the finished playlist of the first.
  auto again = RemuxRun::Begin(PlanFor(H264Mkv().string(), session));
  ASSERT_TRUE(WaitForExit(*again));
  EXPECT_EQ(again->ExitCode(), 0) << again->RecentOutput();
  const auto appended = PlaylistSegments(session / "stream.m3u8");
  ASSERT_GE(appended.size(), 5u);
  // The old entries must stay in front under their old names; a restarted numbering would
  // overwrite segments that the playlist still lists.
  for (std::size_t i = 0; i < fresh.size(); ++i) EXPECT_EQ(appended[i].name, fresh[i].name);
  EXPECT_NEAR(appended[3].extinf, 3.0, 0.05) << "an appended run cuts at 3 s";
  // The second run's time stamps begin anew, and the tag tells players to expect that at the join.
  EXPECT_NE(ReadFileText(session / "stream.m3u8").find("#EXT-X-DISCONTINUITY"), std::string::npos);
}

TEST(RemuxRun, AStopWhileASilentSourceOpensEndsCanceledAtOnce) {
  LoopbackFileServer silent(LoopbackFileServer::Mode::kSilent);
  TempFolder folder;
  auto run = RemuxRun::Begin(PlanFor(silent.Url("/live/u/p/1.ts"), folder / "silent"));
  // Waits up to 2000 x 5 ms for the connection, and the check after it makes sure the stop really
  // meets an open in progress.
  for (int i = 0; i < 2000 && silent.Connections() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GT(silent.Connections(), 0);
  const auto begun = std::chrono::steady_clock::now();
  run->KillTree();
  // The source would stay silent for good, so a quick return shows that the stop breaks into the
  // waiting open.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  ASSERT_TRUE(WaitForExit(*run, 5s));
  EXPECT_EQ(run->Error().failure, FFmpegFailure::Canceled);
  EXPECT_EQ(run->ExitCode(), 0);
  // Accepting the connection is not an answer: the server sent nothing, so there are no tracks
  // either.
  EXPECT_FALSE(run->SourceAnswered());
  EXPECT_FALSE(run->Tracks());
}

TEST(RemuxRun, AMissingSourceEndsWithItsKindAndExitCodeOne) {
  LoopbackFileServer missing(LoopbackFileServer::Mode::kNotFound);
  TempFolder folder;
  auto run = RemuxRun::Begin(PlanFor(missing.Url("/movie/u/p/9.mkv"), folder / "gone"));
  ASSERT_TRUE(WaitForExit(*run));
  EXPECT_EQ(run->Error().failure, FFmpegFailure::SourceNotFound);
  EXPECT_EQ(run->ExitCode(), 1);
  // The log names the libav call that failed, which tells an open that failed from a read that
  // did.
  EXPECT_NE(run->RecentOutput().find("avformat_open_input failed"), std::string::npos) << run->RecentOutput();
}

TEST(RemuxRun, AClockThatGoesBackIsCarriedOn) {
  TempFolder folder;
  const fs::path session = folder / "back";
  auto run = RemuxRun::Begin(PlanFor(CopiedClockGoesBack().string(), session));
  ASSERT_TRUE(WaitForExit(*run));
  EXPECT_EQ(run->ExitCode(), 0) << run->RecentOutput();
  const std::string output = run->RecentOutput();
  // The number between the two pieces of text is left open, as it may depend on how the packets
  // are counted.
  EXPECT_NE(output.find("the source clock went backwards "), std::string::npos) << output;
  EXPECT_NE(output.find(" time(s) and was carried on"), std::string::npos) << output;
  // Keeps the last decode time per stream. Packets of picture and sound are interleaved, so
  // comparing neighbours across streams would fail on good output.
  std::map<int, double> last;
  for (const ProbedPacket& packet : MediaTool::Packets(session / "stream.m3u8")) {
    ASSERT_TRUE(packet.dts);
    // Asked first because operator[] would create an entry of 0 for a new stream and compare
    // against that.
    if (last.count(packet.stream)) {
      EXPECT_GT(*packet.dts, last[packet.stream]) << "stream " << packet.stream;
    }
    last[packet.stream] = *packet.dts;
  }
  // Two halves of 3 s carried on one after the other end near 6 s; with the second half lost the
  // end would lie near 3 s.
  EXPECT_GT(PacketSpan(session / "stream.m3u8").end, 5.5);  // both halves are there
}

TEST(RemuxRun, RefusalsOfTheRunItself) {
  TempFolder folder;
  struct Case {
    const char* name;
    std::string url;
    int audio_index, subtitle_index;
    FFmpegFailure failure;
    std::string detail;
    bool about_subtitles;
  };
  // Indices count from 0 and -1 leaves the choice open, so subtitle 1 asks for a second one that
  // the source lacks. The same AAC sound that is copied by default is refused when it is chosen by
  // index. An empty detail means the text is not compared.
  const Case cases[] = {
      {"only a subtitle stream", TwoCues().string(), -1, -1, FFmpegFailure::SourceUnreadable,
       "the source carries no video or audio stream", false},
      {"no second subtitle", H264Mkv().string(), -1, 1, FFmpegFailure::Unsupported,
       "the source has no subtitle track 1", true},
      {"a chosen sound is never copied", H264Mkv().string(), 0, -1, FFmpegFailure::Unsupported,
       "audio (aac/lc) cannot be copied into HLS", false},
      {"a relative path is refused", "media/film.mkv", -1, -1, FFmpegFailure::Unsupported, "", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // n moves on here, so the folder of this case is n - 1 in the last check of the loop.
    RemuxPlan plan = PlanFor(c.url, folder / std::to_string(n++));
    plan.audio_index = c.audio_index;
    plan.subtitle_index = c.subtitle_index;
    auto run = RemuxRun::Begin(plan);
    ASSERT_TRUE(WaitForExit(*run)) << c.name;
    EXPECT_EQ(run->Error().failure, c.failure) << c.name;
    if (!c.detail.empty()) {
      EXPECT_EQ(run->Error().detail, c.detail) << c.name;
    }
    EXPECT_EQ(run->Error().about_subtitles, c.about_subtitles) << c.name;
    EXPECT_EQ(run->ExitCode(), 1) << c.name;
    // A refused run must leave no playlist behind, or a later run into the folder would append to
    // it.
    EXPECT_FALSE(fs::exists(folder / std::to_string(n - 1) / "stream.m3u8")) << c.name;
  }
}

TEST(RemuxRun, APictureOnlyCopyWhenTheAskedSoundIsMissing) {
  TempFolder folder;
  RemuxPlan plan = PlanFor(H264Mkv().string(), folder / "picture");
  // Unlike a missing subtitle, which is refused, a missing sound doesn't stop the copy.
  plan.audio_index = 1;  // the source has one sound stream: the picture goes alone
  auto run = RemuxRun::Begin(plan);
  ASSERT_TRUE(WaitForExit(*run));
  EXPECT_EQ(run->ExitCode(), 0) << run->RecentOutput();
  // An empty answer means that ffprobe found no audio stream in the output.
  EXPECT_EQ(MediaTool::StreamEntry(folder / "picture" / "stream.m3u8", "a", "codec_name"), "");
}

TEST(RemuxRun, HandlesAnswerWhileRunningAndIdsCount) {
  TempFolder folder;
  RemuxPipeline pipeline;
  LoopbackFileServer silent(LoopbackFileServer::Mode::kSilent);
  // The silent server keeps both runs opening, so the handles can be questioned while nothing has
  // finished.
  auto first = pipeline.Begin(PlanFor(silent.Url("/a.ts"), folder / "a"));
  auto second = pipeline.Begin(PlanFor(silent.Url("/b.ts"), folder / "b"));
  EXPECT_EQ(second->Id(), first->Id() + 1);
  // The pipeline hands out a more general handle; the cast checks that an HLS run is behind it,
  // and is null if not.
  auto* run = dynamic_cast<IHlsRun*>(first.get());
  ASSERT_NE(run, nullptr);
  EXPECT_FALSE(run->HasExited());
  EXPECT_EQ(run->ExitCode(), std::nullopt);
  // While a run goes on there is no error to tell, and it answers with the success value instead
  // of an empty one.
  EXPECT_EQ(run->Error(), FFmpegError::Success());
  first->Dispose();
  second->KillTree();
  // Asked without waiting first: both Dispose and KillTree must have brought the run to its end by
  // the time they return.
  EXPECT_TRUE(first->HasExited());
  EXPECT_TRUE(second->HasExited());
}

// Stop, hold, resume and dispose from several threads while runs end on their own.
TEST(RemuxRun, ControlCallsRaceTheRunsEnd) {
  TempFolder folder;
  const fs::path source = H264Mkv();
  for (int round = 0; round < 6; ++round) {
    auto run = RemuxRun::Begin(PlanFor(source.string(), folder / std::to_string(round)));
    // The latch holds the four threads until the last one has arrived, so their calls overlap as
    // much as possible.
    std::latch go(4);
    std::vector<std::thread> callers;
    callers.emplace_back([&] { go.arrive_and_wait(); for (int i = 0; i < 50; ++i) run->Suspend(); });
    // The pauses spread the Resume calls over at least 50 ms, so they go on among and after the
    // quick Suspend calls.
    callers.emplace_back([&] { go.arrive_and_wait(); for (int i = 0; i < 50; ++i) { run->Resume(); std::this_thread::sleep_for(1ms); } });
    // The stop comes after 0, 20, 40, 60, 80 or 100 ms depending on the round, so it meets the run
    // at different stages.
    callers.emplace_back([&] { go.arrive_and_wait(); std::this_thread::sleep_for(std::chrono::milliseconds(20 * round)); run->KillTree(); });
    callers.emplace_back([&] { go.arrive_and_wait(); (void)run->Error(); (void)run->Tracks(); (void)run->RecentOutput(); });
    // The threads use run by reference, so all of them must be joined before it is reset.
    for (auto& caller : callers) caller.join();
    ASSERT_TRUE(WaitForExit(*run, 10s));
    // Zero is right whichever came first, the stop or the source's end.
    EXPECT_EQ(run->ExitCode(), 0) << run->RecentOutput();
    // Disposing of a run that has already exited, and then dropping it, must do no harm.
    run->Dispose();
    run.reset();
  }
}

}  // namespace
}  // namespace morvanta::media
