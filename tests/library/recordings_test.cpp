/*
 * Tests the recording manager itself: trying sources in turn, naming files, closing captures,
 * applying limits and listing what is stored. The fixture puts a real database and real files
 * under a scripted pipeline and a stepping clock, so hours of recording pass at once. A test
 * usually scripts a source, starts it, advances the clock and grows the file by hand, then calls
 * Reap and compares the row, the file, the log and the provider line. The order of those steps
 * matters, because Reap judges a capture by the clock and by the growth it finds at that moment.
 */
#include "library/recordings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "data/config_store.h"
#include "host/cancellation.h"
#include "library/recording_rules.h"
#include "support/captured_lines.h"
#include "support/recording_doubles.h"
#include "support/recording_library.h"
#include "support/recording_sources.h"

namespace morvanta::library {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::ScriptedSource;

// The references and the pointer lead into library_, which has to be declared before them. lines_
// comes first, so it is destroyed last and can still take lines printed while the library is torn
// down.
class RecordingsTest : public ::testing::Test {
 protected:
  static RecordingRequest Request(int64_t content_id, std::vector<std::string> urls, std::string kind = "recording",
                                  std::string title = "Evening News", int64_t server_id = 1) {
    return {std::move(urls), server_id, "live", content_id, std::move(title), std::move(kind), 0};
  }
  RecordingStarted Start(const RecordingRequest& request) { return recordings_->Start(request, {}); }
  // The address is built from both the item and the kind, so a recording and a time-shift of one
  // channel get sources of their own. A refused start is reported as a test failure and answers 0,
  // which callers check where they depend on the id; a fatal assertion cannot be used in a
  // function that returns a value.
  int64_t StartWriting(int64_t content_id, std::string kind = "recording") {
    const std::string url = "http://provider/live/u/p/" + std::to_string(content_id) + "." + kind;
    pipeline_.Script(url, ScriptedSource::kWrites);
    const RecordingStarted started = Start(Request(content_id, {url}, kind));
    EXPECT_TRUE(started.row.has_value()) << started.error.value_or("");
    return started.row ? (*started.row)["id"].get<int64_t>() : 0;
  }
  // A folder that does not exist yet counts as empty. The order of the entries is unspecified, so
  // tests compare the list only when one file or none is expected.
  std::vector<fs::path> Files() const {
    std::vector<fs::path> files;
    if (!fs::exists(paths_.Current())) return files;
    for (const auto& entry : fs::directory_iterator(paths_.Current())) files.push_back(entry.path());
    return files;
  }
  data::Json Row(int64_t id) { return *db_.QuerySingle("SELECT * FROM recordings WHERE id=?", {id}); }
  int64_t RowCount() { return (*db_.QuerySingle("SELECT COUNT(*) AS n FROM recordings"))["n"].get<int64_t>(); }
  // A row as an earlier process or an older recording left it, with a file of `bytes` bytes.
  int64_t InsertRow(std::string kind, std::string state, int64_t started_at, std::optional<int64_t> ended_at,
                    int64_t bytes, std::string name) {
    fs::create_directories(paths_.Current());
    const fs::path file = paths_.Current() / name;
    std::ofstream(file, std::ios::binary) << std::string(static_cast<std::size_t>(bytes), 'x');
    // A row in state recording stores size 0 whatever its file holds, as the real size is written
    // when it is closed. Other states store the given size.
    db_.Execute("INSERT INTO recordings (server_id, content_type, content_id, title, kind, state, file_path, "
                "started_at, ended_at, size_bytes) VALUES (1, 'live', 99, 't', ?, ?, ?, ?, ?, ?)",
                {kind, state, file.string(), started_at, ended_at, state == "recording" ? 0 : bytes});
    return db_.QuerySingle("SELECT MAX(id) AS id FROM recordings")->at("id").get<int64_t>();
  }

  testing::CapturedLines lines_;
  testing::RecordingLibrary library_;
  data::Database& db_ = library_.db;
  RecordingPaths& paths_ = library_.paths;
  testing::SteppingClock& clock_ = library_.clock;
  testing::ScriptedRecordingPipeline& pipeline_ = library_.pipeline;
  live::ProviderLine& line_ = library_.line;
  Recordings* recordings_ = &library_.recordings;
};

TEST_F(RecordingsTest, AttemptsWaitThirtyThenTwentySecondsAndNameOnlyTheLastSegment) {
  // The path and query contain credentials, while the log lines expected below show just the last
  // path segment without its query.
  const std::vector<std::string> urls = {"http://provider/live/u/s3cret/7.ts?token=x", "http://provider/live/u/s3cret/7.m3u8",
                                         "http://provider/live/u/s3cret/7.mkv"};
  pipeline_.Script(urls[2], ScriptedSource::kWrites);
  const RecordingStarted started = Start(Request(7, urls));
  ASSERT_TRUE(started.row) << started.error.value_or("");
  EXPECT_EQ(started.error, std::nullopt);

  EXPECT_EQ(lines_.StartingWith("[recording] attempt"),
            (std::vector<std::string>{"[recording] attempt 1/3 item=7.ts wait=30s",
                                      "[recording] attempt 2/3 item=7.m3u8 wait=20s",
                                      "[recording] attempt 3/3 item=7.mkv wait=20s"}));
  // The silent ones were stopped after their wait; the run that wrote is kept.
  const auto runs = pipeline_.Runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_TRUE(runs[0]->killed);
  EXPECT_TRUE(runs[1]->killed);
  EXPECT_FALSE(runs[2]->killed);
  // The wait is counted in 300 ms polls: 100 polls make 30 s, 67 make 20.1 s, and the third source
  // is seen writing after one, 50.4 s in total.
  EXPECT_GE(clock_.Elapsed(), seconds(50));
  EXPECT_LT(clock_.Elapsed(), seconds(51));
  const media::RecordingPlan& plan = runs[2]->plan;
  // 8 GiB, that is 8 * 1024^3 bytes, with six hours as the longest run. These apply when no
  // setting has been stored.
  EXPECT_EQ(plan.max_bytes, 8'589'934'592);
  EXPECT_EQ(plan.max_duration, hours(6));
  EXPECT_EQ(plan.user_agent, "VadeDazizi/1.0");
  // One file, the one the row names, all three attempts wrote into it.
  EXPECT_EQ(runs[0]->plan.file_path, plan.file_path);
  const data::Json& row = *started.row;
  EXPECT_EQ(row["file_path"], plan.file_path);
  EXPECT_EQ(Files(), std::vector<fs::path>{plan.file_path});
  EXPECT_EQ(row["state"], "recording");
  EXPECT_EQ(row["kind"], "recording");
  EXPECT_EQ(row["title"], "Evening News");
  // The scripted source has written 1000 bytes when the start returns, and the returned row
  // already counts them.
  EXPECT_EQ(row["size_bytes"], 1000);
  // Fixes the number of columns a caller receives, so adding or dropping one shows up here.
  EXPECT_EQ(row.size(), 12u);
  EXPECT_TRUE(line_.HeldByAnyoneBut("someone else"));
  EXPECT_EQ(lines_.StartingWith("[recording] 1 started"), std::vector<std::string>{"[recording] 1 started, kind=recording"});
}

TEST_F(RecordingsTest, AStartWhoseCandidatesAllFailLeavesNothingAndLetsTheLineGo) {
  std::vector<std::string> urls;
  for (int i = 1; i <= 5; ++i) urls.push_back("http://provider/live/u/p/" + std::to_string(i) + ".ts");
  const RecordingStarted started = Start(Request(7, urls));
  EXPECT_EQ(started.row, std::nullopt);
  EXPECT_EQ(started.error, RecordingErrors::kNotStarted);
  // Waits are counted in 300 ms polls: 30 s, then 20.1 s twice leave 4.8 s of the 75 for a fourth
  // attempt, and none for a fifth.
  EXPECT_EQ(lines_.StartingWith("[recording] attempt"),
            (std::vector<std::string>{"[recording] attempt 1/5 item=1.ts wait=30s",
                                      "[recording] attempt 2/5 item=2.ts wait=20s",
                                      "[recording] attempt 3/5 item=3.ts wait=20s",
                                      "[recording] attempt 4/5 item=4.ts wait=4.8s"}));
  // A failed start has to undo its steps: the file reserved for the attempts, the row and the hold
  // on the line. A hold left behind would keep the account busy with nothing recording.
  EXPECT_TRUE(Files().empty());
  EXPECT_EQ(RowCount(), 0);
  EXPECT_FALSE(line_.InUse());
}

TEST_F(RecordingsTest, ARunThatExitsEarlyIsGivenUpAtOnce) {
  // Without the early exit being noticed, this source would use up its whole 30 s wait before the
  // second one got its turn.
  pipeline_.Script("http://provider/a.ts", ScriptedSource::kExitsEarly);
  pipeline_.Script("http://provider/b.ts", ScriptedSource::kWrites);
  const RecordingStarted started = Start(Request(7, {"http://provider/a.ts", "http://provider/b.ts"}));
  ASSERT_TRUE(started.row);
  EXPECT_EQ(clock_.Elapsed(), milliseconds(600));  // one poll for each attempt
}

TEST_F(RecordingsTest, RefusalsAnswerTheirSentences) {
  const int64_t first = StartWriting(7);
  ASSERT_GT(first, 0);
  // The same item and kind again; as a time-shift it may run beside it, into a file of its own.
  EXPECT_EQ(Start(Request(7, {"http://provider/live/u/p/7.recording"})).error, RecordingErrors::kAlreadyRecording);
  const int64_t timeshift = StartWriting(7, "timeshift");
  ASSERT_GT(timeshift, 0);
  EXPECT_NE(Row(first)["file_path"], Row(timeshift)["file_path"]);
  // A time-shift has smaller limits than a recording: 2 GiB, that is 2 * 1024^3 bytes, and two
  // hours.
  EXPECT_EQ(pipeline_.Last()->plan.max_bytes, 2'147'483'648);
  EXPECT_EQ(pipeline_.Last()->plan.max_duration, hours(2));

  // A one-stream account that someone watches.
  line_.Take(live::LineHolders::WatchingLive(2, 5), minutes(10), {});
  // Counted before the refused start, so an equal count afterwards shows that no reserved file was
  // left in the folder.
  const auto files = Files().size();
  EXPECT_EQ(Start(Request(5, {"http://single/live/u/p/5.ts"}, "recording", "Film", 2)).error, RecordingErrors::kLineWatched);
  EXPECT_EQ(Files().size(), files);
  EXPECT_EQ(lines_.StartingWith("[recording] the one line").size(), 1u);

  // A folder at its size cap with nothing older to remove (running captures are never removed).
  data::ConfigStore::Set(db_, "recordings_max_bytes", "2000");
  EXPECT_EQ(Start(Request(8, {"http://provider/live/u/p/8.ts"})).error, RecordingErrors::kFolderFull);
  EXPECT_EQ(RowCount(), 2);
}

TEST_F(RecordingsTest, TwoStartsOfOneTitleInOneMinuteWriteTwoFiles) {
  const int64_t a = StartWriting(7);
  const int64_t b = StartWriting(8);  // same title, same minute of the clock
  const std::string path_a = Row(a)["file_path"];
  const std::string path_b = Row(b)["file_path"];
  EXPECT_NE(path_a, path_b);
  // The number goes before the extension and starts at 2, since the unnumbered name counts as the
  // first.
  EXPECT_EQ(fs::path(path_b).filename().string(), fs::path(path_a).stem().string() + " (2).mkv");
  EXPECT_EQ(fs::file_size(path_a), 1000u);
  EXPECT_EQ(fs::file_size(path_b), 1000u);
}

TEST_F(RecordingsTest, FreeFileNamesAreReservedAndFallBackToRandomNames) {
  // The same start time is passed in each call, so the calls compete for one name.
  const auto start = clock_.Now();
  fs::create_directories(paths_.Current());
  const std::string first = recordings_->FreeFilePath("Show", start);
  EXPECT_TRUE(fs::exists(first));  // reserved
  // Each call leaves its file behind, which makes the next call find that name taken and move on
  // by one. The plain name and the numbers 2 to 99 give 99 names before the fallback.
  for (int n = 2; n <= 99; ++n) {
    EXPECT_EQ(fs::path(recordings_->FreeFilePath("Show", start)).filename(),
              RecordingRules::NumberedFileName(fs::path(first).filename().string(), n));
  }
  const fs::path random = recordings_->FreeFilePath("Show", start);
  EXPECT_EQ(random.extension(), ".mkv");
  // The fallback drops the title and uses 32 lowercase hex digits, which do not depend on what is
  // already in the folder.
  EXPECT_EQ(random.stem().string().size(), 32u);
  EXPECT_EQ(random.stem().string().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(RecordingsTest, ACaptureRunsForTheHoursTheUserChose) {
  // Stored before the start, because the length goes into the plan when the capture begins.
  data::ConfigStore::Set(db_, "recordings_max_hours", "12");
  const int64_t id = StartWriting(7);
  auto run = pipeline_.Last();
  EXPECT_EQ(run->plan.max_duration, hours(12));

  // Past the default of six hours, so a capture still using that limit would be closed here.
  clock_.Advance(hours(6) + minutes(1));
  // Written just before the pass, or the capture would be closed as stalled after hours without
  // growth.
  run->Write(500);
  EXPECT_EQ(recordings_->Reap({}), 0);
  EXPECT_EQ(Row(id)["state"], "recording");

  // Now 12 h 1 min since the start, past the chosen limit.
  clock_.Advance(hours(6));
  run->Write(500);
  EXPECT_EQ(recordings_->Reap({}), 1);
  EXPECT_EQ(lines_.StartingWith("[recording] 1 reached"), std::vector<std::string>{"[recording] 1 reached its time limit"});
  const data::Json row = Row(id);
  EXPECT_EQ(row["state"], "completed");
  // 1000 bytes from the start and two writes of 500.
  EXPECT_EQ(row["size_bytes"], 2000);
  // 12 h are 43,200,000 ms. The time since the start would give 43,260,000.
  EXPECT_EQ(row["duration_ms"], 12 * 3600 * 1000);  // the planned length, not the time since the start
  EXPECT_TRUE(run->killed);
  EXPECT_FALSE(line_.InUse());  // the sync let the line go with nothing left to record
}

TEST_F(RecordingsTest, ACaptureThatStopsGrowingIsClosedWithWhatItWrote) {
  const int64_t id = StartWriting(7);
  auto run = pipeline_.Last();
  // After 60 s the file grows from 1000 to 1100 bytes, and the stall limit counts from this
  // growth, not from the start.
  clock_.Advance(seconds(60));
  run->Write(100);
  EXPECT_EQ(recordings_->Reap({}), 0);
  clock_.Advance(seconds(120));
  EXPECT_EQ(recordings_->Reap({}), 0);  // exactly 120 s without growth is still allowed
  clock_.Advance(seconds(1));
  EXPECT_EQ(recordings_->Reap({}), 1);
  EXPECT_EQ(lines_.StartingWith("[recording] 1 stopped"),
            std::vector<std::string>{"[recording] 1 stopped growing; closing what was written"});
  const data::Json row = Row(id);
  EXPECT_EQ(row["state"], "completed");
  EXPECT_EQ(row["size_bytes"], 1100);
  // 60 + 120 + 1 = 181 s. The planned length was not reached, so the row stores the time that
  // really passed, including the stretch without growth.
  EXPECT_EQ(row["duration_ms"], 181'000);
}

TEST_F(RecordingsTest, StopDeleteAndListings) {
  const int64_t id = StartWriting(7);
  // True means that the recording exists and is not running afterwards, so stopping it twice gives
  // the same answer. False is kept for an unknown id.
  EXPECT_TRUE(recordings_->Stop(id, {}));
  EXPECT_EQ(Row(id)["state"], "completed");
  EXPECT_TRUE(recordings_->Stop(id, {}));  // already finished
  EXPECT_FALSE(recordings_->Stop(4242, {}));

  // A run that never closed its file properly ends failed.
  pipeline_.Script("http://provider/breaks.ts", ScriptedSource::kBreaks);
  const auto broken = Start(Request(9, {"http://provider/breaks.ts"}));
  ASSERT_TRUE(broken.row);
  const int64_t broken_id = (*broken.row)["id"];
  // Stop still answers true here: it reports that the capture ended, while the row's state tells
  // whether the file is usable.
  EXPECT_TRUE(recordings_->Stop(broken_id, {}));
  EXPECT_EQ(Row(broken_id)["state"], "failed");

  // A completed row whose file was deleted by hand lists as failed and counts nothing.
  fs::remove(Row(id)["file_path"].get<std::string>());
  const auto got = recordings_->Get(id, {});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["state"], "failed");
  EXPECT_EQ((*got)["size_bytes"], 0);
  EXPECT_EQ(Row(id)["state"], "completed");  // the table keeps what it stored
  const data::Json limits = recordings_->DescribeLimits({});
  // The first recording's file is gone, so the used bytes are the broken one's 1000, although both
  // rows are counted. The text is compared as a whole, so the order of the keys is fixed as well;
  // 68719476736 is 64 GiB.
  EXPECT_EQ(limits.dump(), "{\"folder\":" + data::Json(paths_.Current().string()).dump() +
                               ",\"used_bytes\":1000,\"recording_count\":2,\"max_total_bytes\":68719476736,"
                               "\"max_bytes_per_recording\":8589934592,\"max_hours\":6,\"retention_days\":30,"
                               "\"timeshift_max_bytes\":2147483648,\"timeshift_max_hours\":2}");

  // Running ones first, then newest first.
  const int64_t live = StartWriting(10);
  const data::Json list = recordings_->List({});
  ASSERT_EQ(list.size(), 3u);
  // The list is not in plain id order by accident: the running capture leads because of its state,
  // and the broken one precedes the first because it started later.
  EXPECT_EQ(list[0]["id"], live);
  EXPECT_EQ(list[1]["id"], broken_id);
  EXPECT_EQ(list[2]["id"], id);

  EXPECT_TRUE(recordings_->Delete(live, {}));
  // The row is gone after the first call, so the second finds nothing and answers false.
  EXPECT_FALSE(recordings_->Delete(live, {}));
  EXPECT_EQ(RowCount(), 2);
  EXPECT_TRUE(pipeline_.Last()->killed);
}

TEST_F(RecordingsTest, RetentionRemovesOldRecordingsWithTheirFilesButNeverARunningCapture) {
  const int64_t now = clock_.UnixSeconds();
  // Ended 31 days ago, one day beyond the 30 days recordings are kept.
  const int64_t old = InsertRow("recording", "completed", now - 40 * 86'400, now - 31 * 86'400, 10, "old.mkv");
  const int64_t fresh = InsertRow("recording", "completed", now - 100, now - 50, 10, "fresh.mkv");
  // A time-shift is kept for an hour after it ended. This one is at exactly 3600 s and already
  // goes; the next ended one second later and survives the start.
  const int64_t shift_done = InsertRow("timeshift", "completed", now - 7200, now - 3600, 10, "shift-done.mkv");
  const int64_t shift_recent = InsertRow("timeshift", "completed", now - 7200, now - 3599, 10, "shift-recent.mkv");
  const int64_t live = StartWriting(7);
  // The start applied retention first: the old recording and the time-shift ended an hour ago went.
  clock_.Advance(seconds(1));  // the time-shift that ended 3599 s ago now ended an hour ago
  EXPECT_EQ(recordings_->Reap({}), 1);
  EXPECT_EQ(lines_.StartingWith("[recording] removed"),
            (std::vector<std::string>{"[recording] removed 2 recording(s) to stay inside the limits",
                                      "[recording] removed 1 recording(s) to stay inside the limits"}));
  for (const int64_t gone : {old, shift_done, shift_recent}) {
    EXPECT_FALSE(db_.QuerySingle("SELECT id FROM recordings WHERE id=?", {gone})) << gone;
  }
  EXPECT_FALSE(fs::exists(paths_.Current() / "old.mkv"));
  EXPECT_TRUE(fs::exists(paths_.Current() / "fresh.mkv"));
  EXPECT_EQ(Row(live)["state"], "recording");

  // The size cap removes the oldest finished one, never the running capture.
  data::ConfigStore::Set(db_, "recordings_max_bytes", "1005");
  EXPECT_EQ(recordings_->Reap({}), 1);
  EXPECT_FALSE(db_.QuerySingle("SELECT id FROM recordings WHERE id=?", {fresh}));
  EXPECT_EQ(Row(live)["state"], "recording");
}

TEST_F(RecordingsTest, RowsLeftOpenByAnEarlierProcessAreClosedFromTheirFiles) {
  const int64_t now = clock_.UnixSeconds();
  fs::create_directories(paths_.Current());
  // A real media file is needed, because the length is read from its contents. Filler bytes would
  // have a size but no length.
  fs::copy_file(testing::RecordingSources::Picture240x136(), paths_.Current() / "earlier.mkv");
  db_.Execute("INSERT INTO recordings (server_id, content_type, content_id, title, kind, state, file_path, started_at) "
              "VALUES (1, 'live', 3, 'earlier', 'recording', 'recording', ?, ?)",
              {(paths_.Current() / "earlier.mkv").string(), now - 600});
  const int64_t empty = InsertRow("recording", "recording", now - 600, std::nullopt, 0, "empty.mkv");
  // Both rows count as closed, although one ends completed and the other failed.
  EXPECT_EQ(recordings_->Reconcile({}), 2);
  const data::Json earlier = *db_.QuerySingle("SELECT * FROM recordings WHERE title='earlier'");
  EXPECT_EQ(earlier["state"], "completed");
  EXPECT_EQ(earlier["ended_at"], now);
  EXPECT_EQ(earlier["size_bytes"], static_cast<int64_t>(fs::file_size(paths_.Current() / "earlier.mkv")));
  // The picture file runs for about one second. Counting from the row's start would give 600 s, so
  // this shows which source the length came from.
  EXPECT_NEAR(earlier["duration_ms"].get<double>(), 1000, 100);
  // With no bytes in the file there is nothing to keep, so the row ends failed.
  EXPECT_EQ(Row(empty)["state"], "failed");
}

TEST_F(RecordingsTest, ACancelledStartLeavesNoFile) {
  std::stop_source cancel;
  // The stop is requested from inside the pipeline's start, when the plan already names its file,
  // so the cancelled start has something to clean up.
  pipeline_.OnBegin([&](const media::RecordingPlan&) { cancel.request_stop(); });
  // Cancellation leaves as an exception and not as a refusal, so a caller can tell it from a
  // source that did not work.
  EXPECT_THROW(recordings_->Start(Request(7, {"http://provider/a.ts"}), cancel.get_token()), host::OperationCancelled);
  EXPECT_TRUE(Files().empty());
  EXPECT_EQ(RowCount(), 0);
  EXPECT_FALSE(line_.InUse());
}

TEST_F(RecordingsTest, WithoutALineNothingIsAskedOrReleased) {
  // The null line is a permitted setup: this manager works on the same database and folder but
  // takes no part in sharing the account.
  Recordings lineless(db_, paths_, data::RecordingLimits{}, pipeline_, library_.inspector, library_.remux, clock_,
                      nullptr);
  pipeline_.Script("http://provider/a.ts", ScriptedSource::kWrites);
  line_.Take("someone", minutes(10), {});
  ASSERT_TRUE(lineless.Start(Request(7, {"http://provider/a.ts"}), {}).row);
  EXPECT_EQ(lineless.Reap({}), 0);
  // The other holder is still the sole one after a start and a pass, so the capture neither took
  // the line nor let it go.
  EXPECT_FALSE(line_.HeldByAnyoneBut("someone"));
  EXPECT_TRUE(line_.InUse());
}

}  // namespace
}  // namespace morvanta::library
