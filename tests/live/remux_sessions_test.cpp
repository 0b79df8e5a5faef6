/*
 * Exercises opening, holding, reaping and purging of playback sessions without a real encoder,
 * network or waiting. The fixture builds one session manager over a temporary HLS folder; a test
 * scripts what the runner and probe answer, calls Start, then checks the jobs the runner recorded,
 * the files left on disk, the printed lines and the claim on the provider line. Time moves just
 * when a test advances the manual clock, while the polling inside Start uses a second clock that
 * passes at once. Script and probe answers must be set before Start, and captured lines must be
 * listening before the call that prints them. The later tests cover the reaper service's thread,
 * the shortening of run output and the file helpers on their own.
 */
#include "live/remux_sessions.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "live/line_health.h"
#include "live/remux_reaper_service.h"
#include "live/remux_test_support.h"
#include "live/session_folder.h"
#include "media/opening_reports.h"
#include "support/captured_lines.h"
#include "support/hls_checks.h"

namespace morvanta::live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace remux_test;
using testing::CapturedLines;

// With this answer the first attempt copies both picture and sound. Tests that set client.hevc as
// well get three rungs from it: copy/mpegts, copy/fmp4 and libx264/mpegts.
media::ProbeResult H264Aac() { return media::ProbeResult{"h264", {"aac/lc"}, 8, 2, 720}; }

// The flags about_output_header and about_subtitles are not set here; a script that needs one sets
// it on the returned error.
media::FFmpegError Failure(media::FFmpegFailure failure, std::string detail = "failed") {
  return media::FFmpegError::Decision(0, failure, std::move(detail));
}

// Counts lines, not occurrences: a line holding the text twice adds one. The text may stand
// anywhere in the line, so it can leave out ids and other parts that vary.
std::size_t CountContaining(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != line.npos; }));
}

// GoogleTest builds a new fixture for each test, so folders, recorded jobs and clocks start fresh.
class RemuxSessionsTest : public ::testing::Test {
 protected:
  // Nothing connects to this address, since runner and probe are doubles. Its path carries an
  // account so that FailureLeavesNothingBehindAndHidesTheAccount can search the printed lines for
  // it.
  RemuxRequest Film(std::string url = "http://127.0.0.1:9/movie/alice/s3cret/42.mkv") {
    RemuxRequest request;
    request.candidate_urls = {std::move(url)};
    request.server_id = 1;
    request.stream_id = 42;
    return request;
  }
  // Keeps the server id 1 set by Film, so Rewind(1, 7) finds sessions opened from this request.
  RemuxRequest Channel() {
    auto request = Film("http://127.0.0.1:9/live/alice/s3cret/7.ts");
    request.live = true;
    request.stream_id = 7;
    return request;
  }
  // One entry for each run started, in starting order, because the runner appends a job on each
  // Start. A failed attempt therefore stays in the list.
  std::vector<std::string> Modes() const {
    std::vector<std::string> modes;
    for (const auto& job : runner_.Jobs()) modes.push_back(job.video.name + "/" + job.output.segment_type);
    return modes;
  }
  // The iterator throws if the HLS folder itself is gone, so a result of 0 also shows that the
  // folder survived.
  std::size_t Children() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folders_.paths.hls_dir), fs::directory_iterator()));
  }

  // Declared first and so destroyed last: the folder must outlast the sessions that write into it.
  HlsFolders folders_;
  ScriptedRunner runner_;
  CannedProbe probe_;
  // Each wait adds its length to a counter instead of sleeping, so time budgets inside Start run
  // out at once. It is independent of clock_, which sets the age of sessions.
  InstantRemuxClock remux_clock_;
  host::ManualClock clock_;
  PassThroughEdges edges_;
  NoCapabilities capabilities_;
  SoftwareOnly encoders_;
  TrackMemory tracks_;
  // Built from clock_, so it has to stay below it in this list.
  ProviderLine line_{clock_};
  media::OpeningReports reports_{clock_};
  // Must stay the last member. It is handed the objects above, and members are built in
  // declaration order and destroyed in reverse, so they exist before it and outlast it.
  RemuxSessions sessions_{folders_.paths, runner_, edges_,   capabilities_, probe_,  remux_clock_, clock_,
                          encoders_,      nullptr, &tracks_, &line_,        nullptr, &reports_};
};

TEST_F(RemuxSessionsTest, ProbedFilmOpensWithTheFirstLadderAttempt) {
  probe_.network = H264Aac();
  runner_.script = [](const media::MediaJob&) {
    return Script{.segments = 1, .tracks = {{"audio", "aac", "LC", "eng", "", 0, 2, 0}}};
  };
  // The report is begun before Start so that the opening has an entry under "o1" to finish; its
  // finished flag is read after Start returns.
  reports_.Begin("o1");
  auto request = Film();
  request.opening = "o1";
  // A negative start offset must not keep the film from opening.
  request.offset_ms = -5;
  const auto started = sessions_.Start(request, {});
  ASSERT_TRUE(started.session_id) << started.error.value_or("");
  EXPECT_EQ(started.session_id->size(), 10u);
  // No position found means that each of the ten characters is a lower-case hex digit.
  EXPECT_EQ(started.session_id->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Modes(), (std::vector<std::string>{"copy/mpegts"}));  // no blind copy: the probe answered
  EXPECT_TRUE(runner_.Jobs()[0].copy_audio);
  EXPECT_EQ(runner_.Jobs()[0].output.user_agent, "VadeDazizi/1.0");
  EXPECT_TRUE(fs::exists(folders_.paths.hls_dir / *started.session_id / "seg00000.ts"));
  EXPECT_EQ(sessions_.ActiveFor(1), 1);
  EXPECT_TRUE(line_.InUse());
  EXPECT_TRUE(tracks_.Recall(request.candidate_urls[0]).has_value());
  EXPECT_TRUE(reports_.Read("o1")->finished);
  const auto described = sessions_.Describe();
  // ScriptedRun::Id returns 7 for any run.
  EXPECT_EQ(described[*started.session_id]["pid"], 7);
  EXPECT_EQ(described[*started.session_id]["running"], true);

  EXPECT_TRUE(sessions_.Stop(*started.session_id));
  // The first Stop removed the session, so the same id is now unknown and the answer is false, not
  // an error.
  EXPECT_FALSE(sessions_.Stop(*started.session_id));
  EXPECT_EQ(Children(), 0u);
  EXPECT_FALSE(line_.InUse());  // the last session went and no opening runs
  EXPECT_EQ(sessions_.Describe(), nlohmann::ordered_json::object());
}

TEST_F(RemuxSessionsTest, UnprobedSourceStartsWithTheBlindCopy) {
  // The canned probe sleeps on a clock nobody advances, so it ends by cancellation, with an
  // exception. Start has to get past that and still open the film.
  probe_.network_hangs = true;  // the probe does not answer within its head start
  const auto started = sessions_.Start(Film(), {});
  ASSERT_TRUE(started.session_id);
  // The probed opening shows the same mode, so this line alone cannot tell the two apart;
  // copy_audio below does.
  EXPECT_EQ(Modes(), (std::vector<std::string>{"copy/mpegts"}));
  EXPECT_FALSE(runner_.Jobs()[0].copy_audio);  // the blind copy converts the sound
  sessions_.StopAll();
}

TEST_F(RemuxSessionsTest, BlindCopyOfUnplayablePictureIsReplanned) {
  probe_.network_hangs = true;
  // This is the answer of ProbeFile, not of Probe. The default script writes one segment, so the
  // blind copy does start, and it is the look at its output that leads to the new plan.
  probe_.file = media::ProbeResult{"hevc", {"aac/lc"}, 8, 2, 720};  // what the blind copy wrote
  CapturedLines lines;
  auto request = Film();
  // With a client that plays HEVC the picture can still be copied, now in fmp4 segments, so no
  // encoder run is expected.
  request.client.hevc = true;
  const auto started = sessions_.Start(request, {});
  ASSERT_TRUE(started.session_id);
  // The ladder starts with copy/fmp4 and leaves out the blind copy's copy/ts on the same address.
  EXPECT_EQ(Modes(), (std::vector<std::string>{"copy/mpegts", "copy/fmp4"}));
  EXPECT_EQ(CountContaining(lines.StartingWith("[remux] "), "replanning"), 1u);
  sessions_.StopAll();
}

TEST_F(RemuxSessionsTest, LadderBranches) {
  // One row is one way down the ladder: the script answers each job, and the row states the runs
  // that must follow and how the opening ends.
  struct Case {
    const char* name;
    bool live;
    // The script receives the job, so a row can answer differently from rung to rung, as the
    // header row does.
    std::function<Script(const media::MediaJob&)> script;
    std::vector<std::string> modes;  // runs started, in order
    bool opens;
    // It is searched for inside the lines and must match exactly one, so a message repeated for
    // each skipped rung would fail the row.
    std::string line;  // a line that must have been printed
  };
  const Case cases[] = {
      {"silent stored address: later attempts on it are skipped", false,
       [](const media::MediaJob&) { return Script{.answered = false}; },
       {"copy/mpegts"}, false, "[remux] skipping x264: that address already sent nothing"},
      {"unreadable twice: the rest is skipped", false,
       [](const media::MediaJob&) { return Script{.exit_code = 1, .error = Failure(media::FFmpegFailure::SourceNotFound)}; },
       {"copy/mpegts", "copy/fmp4"}, false,
       "[remux] skipping x264: nothing at that address could be read, and no encoder changes that"},
      {"exit code 1 on every rung", false,
       [](const media::MediaJob&) { return Script{.exit_code = 1, .error = Failure(media::FFmpegFailure::Other)}; },
       {"copy/mpegts", "copy/fmp4", "libx264/mpegts"}, false, "none of them started"},
      {"header failure: the sound is converted on a last try", false,
       [](const media::MediaJob& job) {
         // The 1 is the segment count, the first field of Script, not an exit code. The three
         // rungs that copy the sound fail on the header; the fourth run repeats libx264/mpegts
         // with converted sound, lands here and opens.
         if (!job.copy_audio) return Script{1};
         auto error = Failure(media::FFmpegFailure::Unsupported, "header");
         error.about_output_header = true;
         return Script{.exit_code = 1, .error = error};
       },
       {"copy/mpegts", "copy/fmp4", "libx264/mpegts", "libx264/mpegts"}, true,
       "[remux] no rung could carry the sound as it is; converting it and asking once more"},
      {"live silence is not remembered: every rung is tried", true,
       [](const media::MediaJob&) { return Script{.answered = false}; },
       {"copy/mpegts", "copy/fmp4", "libx264/mpegts"}, false, "gave up after 3 attempt(s), 1 of them converting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runner, probe and manager are new for each row, otherwise jobs of earlier rows would show up
    // in the list of modes. The folders and clocks of the fixture are shared.
    ScriptedRunner runner;
    runner.script = c.script;
    CannedProbe probe;
    probe.network = H264Aac();
    // The trailing arguments are left at their defaults, so these rows run without the fixture's
    // track memory, provider line and opening reports.
    RemuxSessions sessions{folders_.paths, runner, edges_, capabilities_, probe, remux_clock_, clock_, encoders_};
    CapturedLines lines;
    auto request = c.live ? Channel() : Film();
    request.client.hevc = true;  // so the ladder holds copy/ts, copy/fmp4 and the encoder
    const auto started = sessions.Start(request, {});
    std::vector<std::string> modes;
    for (const auto& job : runner.Jobs()) modes.push_back(job.video.name + "/" + job.output.segment_type);
    // Compares order and number together: an extra attempt fails the row just as a missing one
    // does.
    EXPECT_EQ(modes, c.modes);
    EXPECT_EQ(started.session_id.has_value(), c.opens);
    EXPECT_EQ(CountContaining(lines.StartingWith("[remux] "), c.line), 1u);
    if (!c.opens) {
      EXPECT_EQ(started.error, "playback.could_not_start");
      // -1 stands for no subtitle.
      EXPECT_EQ(started.subtitle_index, -1);
    }
    sessions.StopAll();
  }
}

TEST_F(RemuxSessionsTest, SubtitleThatCannotBeCarriedIsDropped) {
  probe_.network = H264Aac();
  runner_.script = [](const media::MediaJob& job) {
    // Fails as long as the job asks for a subtitle and writes a segment once the index is below 0,
    // so the film can open in no other way than by dropping it.
    if (job.output.subtitle_index < 0) return Script{1};
    auto error = Failure(media::FFmpegFailure::Unsupported, "subtitle");
    error.about_subtitles = true;
    return Script{.exit_code = 1, .error = error};
  };
  CapturedLines lines;
  auto request = Film();
  request.subtitle_index = 0;
  const auto started = sessions_.Start(request, {});
  ASSERT_TRUE(started.session_id);
  // The request asked for 0; the returned -1 is how the caller learns that the film opened without
  // its subtitle.
  EXPECT_EQ(started.subtitle_index, -1);
  EXPECT_EQ(lines.StartingWith("[remux] the chosen subtitle cannot be carried; opening without it").size(), 1u);
  // A master playlist belongs to sessions with a subtitle; the dropped one must not leave it
  // behind.
  EXPECT_FALSE(fs::exists(folders_.paths.hls_dir / *started.session_id / "master.m3u8"));
  sessions_.StopAll();
}

TEST_F(RemuxSessionsTest, SubtitleReadyOnlyWithBothPlaylistsAndMasterWritten) {
  probe_.network = H264Aac();
  auto request = Film();
  request.subtitle_index = 0;
  // With subtitle index 0 the runner double writes stream_0.m3u8 and stream_0_vtt.m3u8 but no
  // master playlist, so the master read below comes from the manager.
  const auto started = sessions_.Start(request, {});
  ASSERT_TRUE(started.session_id);
  EXPECT_EQ(started.subtitle_index, 0);
  const auto master = testing::ReadFileText(folders_.paths.hls_dir / *started.session_id / "master.m3u8");
  EXPECT_NE(master.find("stream_0_vtt.m3u8"), std::string::npos);
  // A reverse search from position 0 can match only at the very start, so any byte ahead of the
  // tag makes this fail.
  EXPECT_NE(master.rfind("#EXTM3U", 0), std::string::npos);  // no byte-order mark
  sessions_.StopAll();
}

TEST_F(RemuxSessionsTest, FailureLeavesNothingBehindAndHidesTheAccount) {
  probe_.network = H264Aac();
  // The address is put into both the error's detail and the run's output, because either text
  // could reach the printed lines.
  runner_.script = [](const media::MediaJob& job) {
    return Script{.exit_code = 1,
                  .error = Failure(media::FFmpegFailure::SourceUnreadable,
                                   "could not read " + job.output.url),
                  .output = "[http] Opening '" + job.output.url + "' for reading\nHTTP error 403 Forbidden at " +
                            job.output.url + "\n"};
  };
  CapturedLines lines;
  const auto started = sessions_.Start(Film(), {});
  EXPECT_FALSE(started.session_id);
  EXPECT_EQ(started.error, "playback.could_not_start");
  EXPECT_EQ(Children(), 0u);
  EXPECT_FALSE(line_.InUse());
  const auto remux = lines.StartingWith("[remux] ");
  EXPECT_EQ(CountContaining(remux, "gave up after"), 1u);
  for (const auto& line : remux) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  // Nothing is left to purge: the failed opening removed its own folder.
  EXPECT_EQ(sessions_.PurgeOrphanDirectories(), 0);
}

TEST_F(RemuxSessionsTest, CancellationUndoesTheOpening) {
  probe_.network = H264Aac();
  std::stop_source stop;
  runner_.script = [&stop](const media::MediaJob&) {
    stop.request_stop();  // the viewer goes away while the attempt waits for its output
    // An empty script means a run that is still going and has written nothing, so neither success
    // nor failure can end the wait before the cancellation does.
    return Script{};
  };
  EXPECT_THROW(sessions_.Start(Film(), stop.get_token()), host::OperationCancelled);
  EXPECT_EQ(Children(), 0u);
  EXPECT_FALSE(line_.InUse());
  ASSERT_TRUE(runner_.LastRun());
  // KillTree counts each call and Dispose goes through it, so either way of ending the run
  // satisfies this.
  EXPECT_GT(runner_.LastRun()->kills, 0);
  EXPECT_EQ(sessions_.PurgeOrphanDirectories(), 0);
}

TEST_F(RemuxSessionsTest, ConnectionLimitMakesRoomAndSkipsTheProbe) {
  probe_.network = H264Aac();
  CapturedLines lines;
  auto request = Film();
  request.connection_limit = 3;
  const auto first = sessions_.Start(request, {});
  EXPECT_EQ(probe_.network_calls, 1);  // 0 + 2 <= 3
  // Gives the sessions different creation times.
  clock_.Advance(1s);
  const auto second = sessions_.Start(request, {});
  EXPECT_EQ(probe_.network_calls, 2);  // 1 + 2 <= 3
  clock_.Advance(1s);
  const auto third = sessions_.Start(request, {});
  EXPECT_EQ(probe_.network_calls, 2);  // 2 + 2 > 3: skipped, a blind copy instead
  EXPECT_EQ(sessions_.ActiveFor(1), 3);
  EXPECT_TRUE(lines.StartingWith("[remux] " + *first.session_id + " stopped").empty());

  // Three sessions are running and the limit allows one, so all three must go before the fourth
  // opens.
  request.connection_limit = 1;
  const auto fourth = sessions_.Start(request, {});
  ASSERT_TRUE(fourth.session_id);
  EXPECT_EQ(sessions_.ActiveFor(1), 1);
  for (const auto& id : {first.session_id, second.session_id, third.session_id})
    EXPECT_EQ(lines.StartingWith("[remux] " + *id + " stopped: the subscription allows 1 stream(s) at once").size(), 1u);
  // Still 2: even with no other session, 0 + 2 is more than 1, so a limit of 1 leaves no room for
  // a probe beside the run.
  EXPECT_EQ(probe_.network_calls, 2);
  EXPECT_EQ(runner_.Jobs().back().video.name, "copy");
  EXPECT_TRUE(line_.InUse());  // making room never let go of the line
  sessions_.StopAll();
}

TEST_F(RemuxSessionsTest, PauseHoldsAndResumeReleasesAndClaimsTheLine) {
  probe_.network = H264Aac();
  const auto id = *sessions_.Start(Film(), {}).session_id;
  // The run is kept because its held flag, set by Suspend and cleared by Resume, shows whether the
  // process was really stopped and not merely reported so.
  auto run = runner_.LastRun();
  CapturedLines lines;
  // A target of 0 ms is full at once, so the pause holds the run straight away. The second true
  // says that the position of 1000 ms is given.
  auto held = sessions_.SetPaused(id, true, true, 1000, 0);
  EXPECT_TRUE(held.holding);
  EXPECT_TRUE(run->held);
  EXPECT_EQ(lines.StartingWith("[remux] " + id + " held: the pause buffer is full").size(), 1u);
  // Let go by hand, so that the claim seen after the resume can have come only from the resume.
  line_.Release("watching");
  ASSERT_FALSE(line_.InUse());
  // The second false marks the position as not given, so the 0 is ignored and the earlier 1000
  // stays. The negative target is raised to 0.
  const auto resumed = sessions_.SetPaused(id, false, false, 0, -3);
  EXPECT_FALSE(resumed.holding);
  EXPECT_FALSE(run->held);
  EXPECT_EQ(resumed.position_ms, 1000);
  EXPECT_EQ(resumed.target_ms, 0);
  EXPECT_TRUE(line_.InUse());
  EXPECT_EQ(lines.StartingWith("[remux] " + id + " released: the viewer is watching again").size(), 1u);
  // An unknown id gives the empty status, not an exception.
  EXPECT_EQ(sessions_.SetPaused("nope", true, false, 0, 0), SessionBuffer::None());
  sessions_.StopAll();
}

TEST_F(RemuxSessionsTest, RunThatCannotBeHeldKeepsRunning) {
  probe_.network = H264Aac();
  // Suspend returns false for this run. The viewer's pause is still recorded, but holding must
  // stay false, as the run goes on writing.
  runner_.script = [](const media::MediaJob&) { return Script{.segments = 1, .suspendable = false}; };
  const auto id = *sessions_.Start(Film(), {}).session_id;
  const auto status = sessions_.SetPaused(id, true, false, 0, 0);
  EXPECT_TRUE(status.paused);
  EXPECT_FALSE(status.holding);
  sessions_.StopAll();
}

TEST_F(RemuxSessionsTest, StatusRewindAndSegmentArithmetic) {
  probe_.network = H264Aac();
  auto request = Channel();
  request.offset_ms = 6000;
  // The last two values come back in the view as limit_ms 12000 and max_bytes 350.
  request.rewind = LiveRewindPlan{true, 4, 12000, 350};
  clock_.Advance(1s);
  // Same server and stream as the next session but a second older, so that Rewind has to choose
  // between them.
  const auto older = *sessions_.Start(request, {}).session_id;
  clock_.Advance(1s);
  const auto id = *sessions_.Start(request, {}).session_id;
  const fs::path folder = folders_.paths.hls_dir / id;
  // Clears what the scripted run wrote, so that the numbering can begin at 3, as if older segments
  // had already been dropped.
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
  WriteSegments(folder, 5, false, false, 3);  // seg00003 … seg00007, 100 bytes each
  clock_.Advance(12s);

  // The viewer is at 4000 ms, so of the 15000 ms in the playlist 11000 are still ahead.
  auto status = sessions_.Status(id, true, 4000);
  EXPECT_EQ(status.produced_ms, 15000);       // five EXTINF of 3 s
  EXPECT_EQ(status.buffer_ms, 11000);
  EXPECT_EQ(status.produced_total_ms, 24000);  // (7 + 1) × 3000
  // Counted from this session's own start, 12 seconds ago, not from the older one's.
  EXPECT_EQ(status.age_seconds, 12);
  EXPECT_TRUE(status.live && status.running);
  EXPECT_EQ(sessions_.Status("nope", false, 0), SessionBuffer::None());

  // The oldest segment (position before the start offset) and the last (past the end).
  EXPECT_EQ(fs::path(*sessions_.SegmentAt(id, 0)).filename(), "seg00003.ts");
  // 12010 less the start offset of 6000 is 6010, and 6010 / 3000 gives 2: the third kept segment,
  // counted from seg00003, is seg00005.
  EXPECT_EQ(fs::path(*sessions_.SegmentAt(id, 6000 + 3000 * 2 + 10)).filename(), "seg00005.ts");
  EXPECT_EQ(fs::path(*sessions_.SegmentAt(id, 1'000'000)).filename(), "seg00007.ts");
  EXPECT_FALSE(sessions_.SegmentAt("nope", 0));

  // The newer live session answers; 500 bytes over a 350-byte limit lose the oldest two.
  const auto view = sessions_.Rewind(1, 7);
  EXPECT_EQ(view.session_id, id);
  EXPECT_EQ(view.bytes, 300);
  EXPECT_EQ(view.max_bytes, 350);
  EXPECT_EQ(view.limit_ms, 12000);
  EXPECT_GT(view.oldest_ms, 0);
  EXPECT_FALSE(fs::exists(folder / "seg00004.ts"));
  EXPECT_TRUE(fs::exists(folder / "seg00005.ts"));
  // The server matches but the stream does not, so no session answers.
  EXPECT_EQ(sessions_.Rewind(1, 8), LiveRewindView::None());
  EXPECT_NE(older, id);
  sessions_.StopAll();
}

TEST_F(RemuxSessionsTest, SlowSessionIsOfferedTheNextLowerQuality) {
  probe_.network = H264Aac();
  auto request = Channel();
  const auto id = *sessions_.Start(request, {}).session_id;
  const fs::path folder = folders_.paths.hls_dir / id;
  LineHealthWatch health;
  LineVerdict verdict = LineVerdict::Unknown;
  // One 3-second segment every 6 s: half of real time.
  for (int poll = 0; poll < 6; ++poll) {
    // Each call rewrites the playlist with just the newest segment. The total still grows, since
    // it follows the highest segment number: 3000 ms at the first poll, 18000 at the sixth.
    WriteSegments(folder, 1, false, false, poll);
    // Between the first and the sixth look 15 s of video arrive in 30 s of clock time. Only the
    // last verdict is checked, as the watch needs several looks to judge.
    verdict = health.Watch(sessions_.Status(id, false, 0), clock_.Now());
    clock_.Advance(6s);
  }
  EXPECT_EQ(verdict, LineVerdict::FallingBehind);
  sessions_.StopAll();
}

TEST_F(RemuxSessionsTest, ReaperStopsFailedAgedAndStalledSessionsAndSparesPaused) {
  probe_.network = H264Aac();
  // LastRun belongs to the session just opened because sessions are started one after another
  // here.
  const auto start = [&] {
    const auto id = *sessions_.Start(Film(), {}).session_id;
    return std::make_pair(id, runner_.LastRun());
  };
  const auto [failed, failed_run] = start();
  const auto [finished, finished_run] = start();
  const auto [paused, paused_run] = start();
  const auto [stalled, stalled_run] = start();
  const auto [growing, growing_run] = start();
  failed_run->Exit(1);
  finished_run->Exit(0);
  // The target of 600 s is far above the one segment written, so the run is not held. This shows
  // that being paused is enough to be spared as stalled.
  sessions_.SetPaused(paused, true, false, 0, 600'000);  // a long buffer: paused, not held

  CapturedLines lines;
  clock_.Advance(1min);
  // One minute without a new segment is not yet a stall, so the other four stay.
  EXPECT_EQ(sessions_.Reap(), 1);  // the failed run
  EXPECT_FALSE(sessions_.Status(failed, false, 0).found);

  clock_.Advance(5min);
  // A second segment, written just before the pass, is the progress that saves this session.
  WriteSegments(folders_.paths.hls_dir / growing, 1, false, false, 1);
  EXPECT_EQ(sessions_.Reap(), 1);  // the stalled one; the growing one moved, the paused one waits
  EXPECT_FALSE(sessions_.Status(stalled, false, 0).found);
  // The 360 s are the one minute and the five minutes advanced since its only segment was written.
  EXPECT_EQ(lines.StartingWith("[remux] " + stalled + " stopped: still running, and no new segment for 360s").size(),
            1u);
  EXPECT_TRUE(sessions_.Status(paused, false, 0).found);
  EXPECT_TRUE(sessions_.Status(growing, false, 0).found);
  EXPECT_TRUE(sessions_.Status(finished, false, 0).found);  // exit code 0 is no failure

  // Six hours after creation nothing is stopped for age; one second more and everything goes.
  sessions_.SetPaused(growing, true, false, 0, 600'000);
  // Six minutes have already passed, which brings the age to exactly 6 h; the limit must be
  // passed, not just reached.
  clock_.Advance(6h - 6min);
  EXPECT_EQ(sessions_.Reap(), 0);
  clock_.Advance(1s);
  // The finished, the paused and the growing session: neither a pause nor exit code 0 protects
  // against age.
  EXPECT_EQ(sessions_.Reap(), 3);
  EXPECT_EQ(Children(), 0u);
}

TEST_F(RemuxSessionsTest, ReaperClaimsOrReleasesTheLineByHoldState) {
  probe_.network = H264Aac();
  const auto a = *sessions_.Start(Film(), {}).session_id;
  const auto b = *sessions_.Start(Film(), {}).session_id;
  // A target of 0 holds this run at once, while b keeps running.
  sessions_.SetPaused(a, true, false, 0, 0);
  // Dropped by hand to show that a pass claims the line again as long as one session is not held.
  line_.Release("watching");
  sessions_.Reap();
  EXPECT_TRUE(line_.InUse());  // one provider session is not held
  sessions_.SetPaused(b, true, false, 0, 0);
  sessions_.Reap();
  EXPECT_FALSE(line_.InUse());  // every provider session is held
  sessions_.StopAll();
}

TEST_F(RemuxSessionsTest, PurgeKeepsSessionsAndRunningInstancesOnly) {
  probe_.network = H264Aac();
  const auto id = *sessions_.Start(Film(), {}).session_id;
  // Ten hex digits, the shape of a real session id, so only the missing session makes it an
  // orphan.
  fs::create_directories(folders_.paths.hls_dir / "0123456789");  // no session of that id
  // A process that has ended and been reaped: its number is free.
  const pid_t child = fork();
  // _exit leaves without running exit handlers or flushing buffers copied from the test process.
  if (child == 0) _exit(0);
  // Until it is waited for, an ended child still occupies its process id and could pass for
  // running.
  waitpid(child, nullptr, 0);
  const fs::path dead = folders_.root / std::to_string(child);
  const fs::path running = folders_.root / (" " + std::to_string(getppid()) + " ");
  const fs::path named = folders_.root / "not-a-number";
  for (const auto& folder : {dead, running, named}) fs::create_directories(folder);

  // The two are the folder without a session and the one named after the ended process. A name
  // that is no process id must be left alone.
  EXPECT_EQ(sessions_.PurgeOrphanDirectories(), 2);
  EXPECT_TRUE(fs::exists(folders_.paths.hls_dir / id));
  EXPECT_FALSE(fs::exists(folders_.paths.hls_dir / "0123456789"));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(named));
  // The fixture names this folder 424242 and does not take the number from the running process,
  // yet the manager must keep its own folder while clearing those beside it.
  EXPECT_TRUE(fs::exists(folders_.paths.hls_dir));
  EXPECT_FALSE(RemuxSessions::IsRunning(child));
  EXPECT_TRUE(RemuxSessions::IsRunning(getpid()));
  sessions_.StopAll();
}

TEST_F(RemuxSessionsTest, ReaperServiceLifecycle) {
  probe_.network = H264Aac();
  fs::create_directories(folders_.paths.hls_dir / "leftover");
  RemuxReaperService reaper(sessions_, clock_);
  reaper.Start();
  EXPECT_FALSE(fs::exists(folders_.paths.hls_dir / "leftover"));  // purged at start
  const auto id = *sessions_.Start(Film(), {}).session_id;
  // The session is ready to be reaped from here on, so what delays its removal is the service's
  // timetable alone.
  runner_.LastRun()->Exit(1);
  while (clock_.Sleepers() == 0) std::this_thread::sleep_for(1ms);
  // The loop above first waits until the service thread sleeps on the clock; advancing earlier
  // could leave it to start its five minutes from the later time.
  clock_.Advance(4min);
  // Real time, to give a pass that came too early the chance to show itself before the check.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(sessions_.Status(id, false, 0).found);  // the first pass comes 5 min after start
  clock_.Advance(1min);
  // The pass runs on the service's thread, so its effect is polled for, up to about one second.
  for (int i = 0; i < 500 && sessions_.Status(id, false, 0).found; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(sessions_.Status(id, false, 0).found);
  const auto other = *sessions_.Start(Film(), {}).session_id;
  reaper.Stop();
  // Stopping the service also stops the sessions still open, though their run has not failed.
  EXPECT_FALSE(sessions_.Status(other, false, 0).found);
  EXPECT_TRUE(fs::exists(folders_.paths.hls_dir));
  EXPECT_EQ(Children(), 0u);
}

// Sessions whose reaping passes fail as the test says; every other call is a no-op.
class FailingReaps final : public IRemuxSessions {
 public:
  // Atomic because the service's thread changes it while the test reads it.
  std::atomic<int> reaps{0};
  std::atomic<int> failures_left{0};
  RemuxStarted Start(const RemuxRequest&, std::stop_token) override { return {}; }
  int ActiveFor(int64_t) override { return 0; }
  bool Stop(const std::string&) override { return false; }
  nlohmann::ordered_json Describe() override { return nlohmann::ordered_json::object(); }
  SessionBuffer SetPaused(const std::string&, bool, bool, int64_t, int64_t) override { return SessionBuffer::None(); }
  SessionBuffer Status(const std::string&, bool, int64_t) override { return SessionBuffer::None(); }
  LiveRewindView Rewind(int64_t, int64_t) override { return LiveRewindView::None(); }
  std::optional<std::string> SegmentAt(const std::string&, int64_t) override { return std::nullopt; }
  // The pass is counted before it may throw, so a failed one shows in reaps too.
  int Reap() override {
    ++reaps;
    if (failures_left > 0) {
      --failures_left;
      throw std::runtime_error("no such folder");
    }
    return 0;
  }
  int StopAll() override { return 0; }
  int PurgeOrphanDirectories() override { return 0; }
};

TEST(RemuxReaperService, AFailedPassIsPrintedAndPassesKeepTheirFiveMinuteGrid) {
  CapturedLines lines;
  host::ManualClock clock;
  FailingReaps sessions;
  sessions.failures_left = 1;
  RemuxReaperService reaper(sessions, clock);
  reaper.Start();
  // Waits up to about five seconds of real time for the service to sleep again. Each Advance below
  // needs this first, or the wake-up time could be worked out from the wrong moment.
  const auto asleep = [&] {
    for (int i = 0; i < 5000 && clock.Sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
    return clock.Sleepers() == 1;
  };
  ASSERT_TRUE(asleep());
  clock.Advance(5min);
  for (int i = 0; i < 5000 && sessions.reaps < 1; ++i) std::this_thread::sleep_for(1ms);
  // reaps rises before the exception is thrown, so the count alone does not show that the failure
  // was printed. A thread that sleeps again has finished handling it.
  ASSERT_TRUE(asleep());
  EXPECT_EQ(lines.StartingWith("[remux] "),
            std::vector<std::string>{"[remux] a session reaper pass failed: no such folder"});
  // A pass that comes late (at 12 minutes, not 10) is followed by the next at 15 minutes, not 17.
  clock.Advance(7min);
  for (int i = 0; i < 5000 && sessions.reaps < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(asleep());
  // Brings the clock to 15 minutes. Counting five minutes from the late pass would put the next at
  // 17, and the loop below would end with two passes.
  clock.Advance(3min);
  for (int i = 0; i < 5000 && sessions.reaps < 3; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(sessions.reaps, 3);
  reaper.Stop();
}

TEST(RemuxAttempts, TailKeepsWhatInforms) {
  // None of these lines stands out, so all are kept; carriage returns and empty lines vanish and
  // the rest is joined.
  EXPECT_EQ(RemuxAttempts::Tail("a\r\nb\n\nc", 700), "a | b | c");
  // One line reports a real error, so the plain one is dropped. The first and last are dropped as
  // well, although they contain "failed" and "error".
  EXPECT_EQ(RemuxAttempts::Tail("Opening 'x' failed\nmuxer error here\nplain\nSuccessfully connected to y error", 700),
            "muxer error here");
  const std::string long_line(701, 'z');
  // The end is kept, not the beginning, and the ellipsis comes on top of the limit: 701 characters
  // become 700 plus the mark.
  EXPECT_EQ(RemuxAttempts::Tail(long_line, 700), "…" + std::string(700, 'z'));
  // The limit counts characters, not bytes: é takes two bytes in UTF-8, so counting bytes would
  // leave a single one.
  EXPECT_EQ(RemuxAttempts::Tail("ééé", 2), "…éé");
}

TEST(SessionFolder, FileOperations) {
  testing::TempFolder temp;
  const fs::path folder = temp / "s";
  EXPECT_TRUE(SessionFolder::Remove(folder));  // missing counts as removed
  WriteSegments(folder, 2, false, false, 0, 10);
  // The temporary stream closes at the end of the statement, so the byte is on disk before
  // ProgressMark reads sizes.
  std::ofstream(folder / "init.mp4") << "i";
  std::ofstream(folder / "x.vtt") << "v";
  std::ofstream(folder / "keep.txt") << "k";
  // Two segments of 10 bytes plus one byte each for init.mp4 and x.vtt. The playlist and keep.txt
  // do not count.
  EXPECT_EQ(SessionFolder::ProgressMark(folder), 22);
  EXPECT_EQ(SessionFolder::SegmentCount(folder), 2);
  EXPECT_EQ(fs::path(SessionFolder::FirstSegmentPath(folder)).filename(), "seg00000.ts");
  EXPECT_TRUE(SessionFolder::HasPlaylist(folder, -1));
  // A subtitle index asks for the stream_0 playlists, which were not written here.
  EXPECT_FALSE(SessionFolder::HasPlaylist(folder, 0));
  // Segments without their playlist (the muxer has not closed the first one yet) are not playable.
  fs::rename(folder / "stream.m3u8", folder / "keep.m3u8.txt");
  EXPECT_FALSE(SessionFolder::HasPlaylist(folder, -1));
  fs::remove(folder / "keep.m3u8.txt");
  // Removes the segments, init.mp4 and x.vtt but leaves the folder and files that are not a run's
  // output.
  SessionFolder::ClearOutput(folder);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);  // keep.txt
  EXPECT_TRUE(SessionFolder::Remove(folder));
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace morvanta::live
