/*
 * Tests when scheduled recordings start, finish, fail or stay cancelled, and how the two
 * background services keep time. The sweep tests call the static Sweep on the test's own thread
 * with a chosen time, so its results can be read from the schedule rows as soon as it returns.
 * Most of them use the real recording manager over a scripted pipeline; where a call has to fail
 * or be interrupted at an exact moment, ScriptedRecordings takes its place. The service tests run
 * real background loops on a manual clock, so they first wait in real time for the loop to sleep
 * and then advance the clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "host/cancellation.h"
#include "library/recording_reaper_service.h"
#include "library/recordings.h"
#include "library/scheduled_recording_service.h"
#include "security/subscription_secrets.h"
#include "support/captured_lines.h"
#include "support/recording_doubles.h"
#include "support/recording_library.h"
#include "support/temp_folder.h"

namespace morvanta::library {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::ScriptedSource;

// Waits in real time (at most 20 s) until `done` holds.
bool Eventually(const std::function<bool()>& done) {
  // The condition is tested before the deadline, so one that already holds costs no sleep. The
  // limit is on the steady clock because the manual clock stands still until a test advances it.
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// Live channels have no running time or extension to look up.
class NoTracks final : public live::ITrackDiscovery {
 public:
  Json Tracks(const Json&, std::string_view, int64_t, std::stop_token, bool) override { return Json::object(); }
  int64_t DurationMs(const Json&, std::string_view, int64_t, std::stop_token) override { return 0; }
  std::string ContainerExtension(int64_t, std::string_view, int64_t, std::stop_token) override { return ""; }
};

// A recording manager that answers what the test says and counts what it was asked.
class ScriptedRecordings final : public IRecordings {
 public:
  // A test that sets no answer gets a refusal, so an unexpected start cannot pass for a running
  // recording.
  std::function<RecordingStarted()> on_start = [] { return RecordingStarted::Refused(RecordingErrors::kNotStarted); };
  std::function<void()> on_stop = [] {};
  std::function<int()> on_reconcile = [] { return 0; };
  std::function<void()> on_reap = [] {};
  // Atomic because a service's loop raises these while the test thread polls them through
  // Eventually.
  std::atomic<int> starts{0}, stops{0}, deletes{0}, reaps{0}, reconciles{0}, stop_alls{0};

  RecordingStarted Start(const RecordingRequest&, std::stop_token) override {
    // Counted before the callback, so a callback that throws or reads the counter still finds its
    // own call included.
    ++starts;
    return on_start();
  }
  Json List(std::stop_token) override { return Json::array(); }
  std::optional<Json> Get(int64_t, std::stop_token) override { return std::nullopt; }
  bool Stop(int64_t, std::stop_token) override {
    ++stops;
    on_stop();
    return true;
  }
  bool Delete(int64_t, std::stop_token) override {
    ++deletes;
    return true;
  }
  int Reap(std::stop_token) override {
    // The order matters here: an on_reap that throws when reaps == 1 fails on the first pass only
    // because that pass has already been counted.
    ++reaps;
    on_reap();
    return 0;
  }
  int Reconcile(std::stop_token) override {
    ++reconciles;
    return on_reconcile();
  }
  int StopAll(std::stop_token) override { return ++stop_alls, 0; }
  Json DescribeLimits(std::stop_token) override { return Json::object(); }
};

// Gives a sweep test a library with three channels and helpers that write and read schedule rows.
// The references point into library_, and now_ is read from its clock, so library_ has to stay
// declared before them. Sweeps get their time as an argument, counted from now_, which lets a test
// jump to the end of a window without moving clock_.
class ScheduleSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Execute("INSERT INTO channels (stream_id, server_id, name) VALUES (7, 1, 'News'), (8, 1, 'Sport'), "
                "(5, 2, 'Film')");
    // Without a script a source stays silent and its start would end in a refusal, so the three
    // channels' addresses are made to write.
    for (const char* url : {"http://provider/live/u/p/7.ts", "http://provider/live/u/p/8.ts", "http://single/live/u/p/5.ts"}) {
      pipeline_.Script(url, ScriptedSource::kWrites);
    }
  }
  int64_t Schedule(int64_t content_id, int64_t starts_at, int64_t ends_at, int64_t server_id = 1) {
    // RETURNING hands back the new id in the same statement. Ids start at 1 in a fresh table,
    // which is why the expected log lines name schedule 1.
    return db_.QuerySingle("INSERT INTO recording_schedules (server_id, content_type, content_id, title, starts_at, "
                           "ends_at, created_at) VALUES (?, 'live', ?, 'Title', ?, ?, ?) RETURNING id",
                           {server_id, content_id, starts_at, ends_at, now_})
        ->at("id")
        .get<int64_t>();
  }
  // Dereferences the result directly, so the id must belong to an existing row.
  data::Json Row(int64_t id) { return *db_.QuerySingle("SELECT * FROM recording_schedules WHERE id=?", {id}); }
  void Sweep(IRecordings& recordings, int64_t now) {
    ScheduledRecordingService::Sweep(security::PlainSecrets::Instance(), db_, recordings, tracks_, now, {});
  }
  void Sweep(int64_t now) { Sweep(recordings_, now); }
  void Cancel(int64_t id) { db_.Execute("UPDATE recording_schedules SET state='cancelled' WHERE id=?", {id}); }

  testing::CapturedLines lines_;
  testing::RecordingLibrary library_;
  data::Database& db_ = library_.db;
  RecordingPaths& paths_ = library_.paths;
  testing::SteppingClock& clock_ = library_.clock;
  testing::ScriptedRecordingPipeline& pipeline_ = library_.pipeline;
  live::ProviderLine& line_ = library_.line;
  Recordings& recordings_ = library_.recordings;
  NoTracks tracks_;
  const int64_t now_ = clock_.UnixSeconds();
};

// The lead is 30 s: a start 25 s away is taken and one 40 s away is left waiting. The log line
// carries the schedule's own title, while the recording is named after the channel.
TEST_F(ScheduleSweepTest, StartsWithinThirtySecondsOfTheStartAndFinishesTwoMinutesAfterTheEnd) {
  const int64_t soon = Schedule(7, now_ + 25, now_ + 625);
  const int64_t later = Schedule(8, now_ + 40, now_ + 640);
  Sweep(now_);
  EXPECT_EQ(Row(later)["state"], "waiting");
  const data::Json started = Row(soon);
  ASSERT_EQ(started["state"], "recording");
  EXPECT_EQ(started["message"], "");
  const int64_t recording_id = started["recording_id"];
  const data::Json recording = *recordings_.Get(recording_id, {});
  EXPECT_EQ(recording["state"], "recording");
  EXPECT_EQ(recording["title"], "News");
  EXPECT_EQ(pipeline_.Last()->plan.url, "http://provider/live/u/p/7.ts");
  EXPECT_EQ(lines_.StartingWith("[schedule] 1 started recording"),
            std::vector<std::string>{"[schedule] 1 started recording " + std::to_string(recording_id) + ": Title"});
  // The length counts from the scheduled start, not from the early sweep: 625 - 25 = 600 s, plus
  // 120 s of tail, gives 720,000 ms. Counting from now_ would give 745 s.
  EXPECT_EQ(db_.QuerySingle("SELECT duration_ms FROM recordings WHERE id=?", {recording_id})->at("duration_ms"),
            (600 + 120) * 1000);

  // The end is 625 s after now_, so the tail runs out at 745 s. At 744 s the recording goes on; at
  // exactly 745 s it is stopped and the schedule completed.
  Sweep(now_ + 625 + 119);
  EXPECT_EQ(Row(soon)["state"], "recording");
  Sweep(now_ + 625 + 120);
  EXPECT_EQ(Row(soon)["state"], "completed");
  EXPECT_EQ(recordings_.Get(recording_id, {})->at("state"), "completed");
  EXPECT_EQ(lines_.StartingWith("[schedule] 1 finished"), std::vector<std::string>{"[schedule] 1 finished: Title"});
}

TEST_F(ScheduleSweepTest, AWindowAlreadyOpenIsPlannedFromNow) {
  // Half of this 20-minute window has passed. What remains is 600 s plus the 120 s tail, so 720 s
  // are planned instead of the 1320 s the whole window would give.
  const int64_t id = Schedule(7, now_ - 600, now_ + 600);
  Sweep(now_);
  const int64_t recording_id = Row(id)["recording_id"];
  EXPECT_EQ(db_.QuerySingle("SELECT duration_ms FROM recordings WHERE id=?", {recording_id})->at("duration_ms"),
            (600 + 120) * 1000);
}

TEST_F(ScheduleSweepTest, WhyASchedulesNeverRan) {
  // Watched during its whole window on a one-stream account.
  line_.Take(live::LineHolders::WatchingLive(2, 9), minutes(60), {});
  // A busy line is not a final failure: the row stays waiting with a message, so a later sweep can
  // try again while the window is open.
  const int64_t busy = Schedule(5, now_ - 10, now_ + 100, 2);
  Sweep(now_);
  EXPECT_EQ(Row(busy)["state"], "waiting");
  EXPECT_EQ(Row(busy)["message"], "recording.schedule.line_is_busy");
  EXPECT_EQ(lines_.StartingWith("[schedule] 1 waits"),
            std::vector<std::string>{"[schedule] 1 waits its turn: the line is being watched"});
  // Nobody could start this one before its end.
  const int64_t missed = Schedule(8, now_ - 1000, now_ + 50);
  // This is exactly the busy schedule's end, and it already counts as too late to start. The
  // message left by the earlier sweep decides the final reason: the busy one becomes
  // line_was_busy, while the other, added after that sweep, has no message and becomes missed.
  Sweep(now_ + 100);
  EXPECT_EQ(Row(busy)["state"], "failed");
  EXPECT_EQ(Row(busy)["message"], "recording.schedule.line_was_busy");
  EXPECT_EQ(Row(missed)["state"], "failed");
  EXPECT_EQ(Row(missed)["message"], "recording.schedule.missed");
  // An empty message and an absent one mean the same thing: no attempt left a reason.
  EXPECT_EQ(ScheduledRecordingService::WhyItNeverRan(data::Json{{"message", ""}}), "recording.schedule.missed");
  EXPECT_EQ(ScheduledRecordingService::WhyItNeverRan(data::Json::object()), "recording.schedule.missed");
}

TEST_F(ScheduleSweepTest, AFailedStartKeepsItsReasonAndIsNotRetried) {
  // Channel 404 is not among the inserted channels, so the start fails before any source is
  // opened.
  const int64_t unknown = Schedule(404, now_, now_ + 600);
  const int64_t first = Schedule(7, now_ - 5, now_ + 600);
  // Starts in 20 s, inside the 30 s lead, so the same sweep takes it while the first schedule
  // already records channel 7.
  const int64_t overlapping = Schedule(7, now_ + 20, now_ + 900);
  Sweep(now_);
  EXPECT_EQ(Row(unknown)["state"], "failed");
  EXPECT_EQ(Row(unknown)["message"], "Item not found");
  EXPECT_EQ(Row(first)["state"], "recording");
  EXPECT_EQ(Row(overlapping)["state"], "failed");
  EXPECT_EQ(Row(overlapping)["message"], "This item is already being recorded.");
  EXPECT_EQ(lines_.StartingWith("[schedule] 1 could not start"),
            std::vector<std::string>{"[schedule] 1 could not start: Item not found"});
  // The failed windows are still open 15 s later, so an unchanged number of runs shows that failed
  // rows are not picked up again.
  const auto begun = pipeline_.Runs().size();
  Sweep(now_ + 15);
  EXPECT_EQ(pipeline_.Runs().size(), begun);
  EXPECT_EQ(Row(unknown)["state"], "failed");
}

// A recording_id of 0 means there is nothing to stop. The window ended 200 s ago, past the 120 s
// tail, so the row is completed without a call to Stop.
TEST_F(ScheduleSweepTest, RunningScheduleWithoutARecordingStillCompletes) {
  const int64_t id = Schedule(7, now_ - 600, now_ - 200);
  db_.Execute("UPDATE recording_schedules SET state='recording', recording_id=0 WHERE id=?", {id});
  ScriptedRecordings recordings;
  Sweep(recordings, now_);
  EXPECT_EQ(Row(id)["state"], "completed");
  EXPECT_EQ(recordings.stops, 0);
}

TEST_F(ScheduleSweepTest, ACancelledScheduleNeverRecords) {
  // Cancelled while its recording started, with a real manager: the recording goes again.
  const int64_t during_start = Schedule(7, now_, now_ + 600);
  // The hook fires inside the start, after the sweep has chosen the row and before it can store
  // the result. The sweep must then notice the cancellation and delete the new recording, or a
  // capture would go on with no schedule to end it.
  pipeline_.OnBegin([&](const media::RecordingPlan&) { Cancel(during_start); });
  Sweep(now_);
  pipeline_.OnBegin({});
  EXPECT_EQ(Row(during_start)["state"], "cancelled");
  EXPECT_TRUE(pipeline_.Last()->killed);
  EXPECT_EQ(db_.QuerySingle("SELECT COUNT(*) AS n FROM recordings")->at("n"), 0);
  EXPECT_TRUE(fs::is_empty(paths_.Current()));

  // Cancelled while the answer was a busy line, or a failure: the cancellation stays.
  ScriptedRecordings recordings;
  // The two errors take different paths, one that would leave the row waiting with a message and
  // one that would mark it failed. Neither may overwrite a cancellation made during the call.
  for (const auto error : {RecordingErrors::kLineWatched, RecordingErrors::kNotStarted}) {
    const int64_t id = Schedule(8, now_, now_ + 600);
    // id and error are copied because they live for one turn of the loop, while the callback stays
    // stored in recordings afterwards.
    recordings.on_start = [&, id, error] {
      Cancel(id);
      return RecordingStarted::Refused(error);
    };
    Sweep(recordings, now_);
    EXPECT_EQ(Row(id)["state"], "cancelled") << error;
    EXPECT_EQ(Row(id)["message"], "") << error;
  }
  // Cancelled while an earlier schedule of the same sweep started: it is not started at all.
  const int64_t earlier = Schedule(8, now_ - 20, now_ + 600);
  const int64_t next = Schedule(7, now_ - 10, now_ + 600);
  recordings.on_start = [&] {
    Cancel(next);
    return RecordingStarted::Refused(RecordingErrors::kNotStarted);
  };
  // The loop above has already counted two starts, so the check is relative: one more for the
  // earlier schedule and none for the cancelled one.
  const int starts = recordings.starts;
  Sweep(recordings, now_);
  EXPECT_EQ(recordings.starts, starts + 1);
  EXPECT_EQ(Row(earlier)["state"], "failed");
  EXPECT_EQ(Row(next)["state"], "cancelled");

  // Cancelled while its recording was being stopped at the end.
  const int64_t ending = Schedule(8, now_ - 900, now_ - 300);
  db_.Execute("UPDATE recording_schedules SET state='recording', recording_id=12 WHERE id=?", {ending});
  recordings.on_stop = [&] { Cancel(ending); };
  Sweep(recordings, now_);
  EXPECT_EQ(Row(ending)["state"], "cancelled");
}

TEST(ScheduledRecordingService, SweepsAtOnceThenEveryFifteenSecondsAndOutlivesAFailingSweep) {
  testing::CapturedLines lines;
  testing::TempFolder folder;
  data::Database db(folder / "rado.db");  // no schema: every sweep fails
  host::ManualClock clock;
  NoTracks tracks;
  ScriptedRecordings recordings;
  ScheduledRecordingService service(security::PlainSecrets::Instance(), db, recordings, tracks, clock);
  service.Start();
  auto failures = [&] { return lines.StartingWith("[schedule] sweep failed: ").size(); };
  // Both conditions are needed: the failure shows that the first sweep ran, and the sleeper shows
  // that the loop has begun its wait. Advancing earlier could move the clock before the wait
  // starts.
  ASSERT_TRUE(Eventually([&] { return failures() == 1 && clock.Sleepers() == 1; }));
  clock.Advance(seconds(14));
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 1; }));
  // At 14 s the second sweep is not yet due; one second more completes the 15 s period.
  EXPECT_EQ(failures(), 1u);
  clock.Advance(seconds(1));
  ASSERT_TRUE(Eventually([&] { return failures() == 2; }));
  EXPECT_EQ(lines.StartingWith("[schedule] sweep failed: ")[0], "[schedule] sweep failed: no such table: recording_schedules");
  service.Stop();
}

TEST(RecordingReaperService, ReconcilesBeforeItsStartReturnsReapsEveryMinuteAndStopsEverythingAtTheEnd) {
  testing::CapturedLines lines;
  host::ManualClock clock;
  ScriptedRecordings recordings;
  // A failing reconcile must not keep the service from starting, so the rest of this test runs
  // after one.
  recordings.on_reconcile = [] () -> int { throw std::runtime_error("disk on fire"); };
  RecordingReaperService reaper(recordings, clock);
  reaper.Start();
  // Read without Eventually, because reconciling has to be finished when Start returns.
  EXPECT_EQ(recordings.reconciles, 1);
  EXPECT_EQ(lines.StartingWith("[recording] could not check"),
            std::vector<std::string>{"[recording] could not check earlier recordings: disk on fire"});
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 1; }));
  clock.Advance(seconds(59));
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 1; }));
  // Unlike the schedule sweep, the reaper does nothing at once: its first pass comes after a full
  // minute.
  EXPECT_EQ(recordings.reaps, 0);
  clock.Advance(seconds(1));
  ASSERT_TRUE(Eventually([&] { return recordings.reaps == 1; }));
  // Two periods missed during one wait: one reap at once, the next on the minute's grid.
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 1; }));
  // The clock goes from 60 s to 210 s, past the passes due at 120 s and 180 s. They are made up by
  // a single reap, and the next stays due at 240 s, which is 30 s away, not a full minute.
  clock.Advance(seconds(150));
  ASSERT_TRUE(Eventually([&] { return recordings.reaps == 2 && clock.Sleepers() == 1; }));
  clock.Advance(seconds(29));
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 1; }));
  EXPECT_EQ(recordings.reaps, 2);
  clock.Advance(seconds(1));
  ASSERT_TRUE(Eventually([&] { return recordings.reaps == 3; }));
  reaper.Stop();
  EXPECT_EQ(recordings.stop_alls, 1);
}

TEST(RecordingReaperService, AFailedReapIsPrintedAndTheNextOneRunsOnTime) {
  testing::CapturedLines lines;
  host::ManualClock clock;
  ScriptedRecordings recordings;
  recordings.on_reap = [&] {
    if (recordings.reaps == 1) throw std::runtime_error("database is locked");
  };
  RecordingReaperService reaper(recordings, clock);
  reaper.Start();
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 1; }));
  clock.Advance(seconds(60));
  ASSERT_TRUE(Eventually([&] { return recordings.reaps == 1 && clock.Sleepers() == 1; }));
  // The prefix matches any recording line, so this also shows that the successful reconcile at the
  // start printed nothing.
  EXPECT_EQ(lines.StartingWith("[recording] "),
            std::vector<std::string>{"[recording] a recording reaper pass failed: database is locked"});
  // The failed pass ran at 60 s and the next is due at 120 s: a failure neither ends the loop nor
  // shifts its times.
  clock.Advance(seconds(60));
  ASSERT_TRUE(Eventually([&] { return recordings.reaps == 2; }));
  reaper.Stop();
}

}  // namespace
}  // namespace morvanta::library
