// The back end as started by scripts/run.sh: at start-up it closes the recordings an earlier run
// left open, its schedule sweep starts a due schedule at once, and stopping the process closes
// the capture with a playable file.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "data/database.h"
#include "data/migrations.h"
#include "data/schema.h"
#include "support/loopback_http_client.h"
#include "support/media_tool.h"
#include "support/paced_stream_server.h"
#include "support/running_backend.h"
#include "support/server_process.h"
#include "support/temp_folder.h"

namespace morvanta::library {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// An installation with one account at `base` and its channel 7; returns the Unix time.
int64_t SeedChannel(const fs::path& data_dir, const std::string& base) {
  // The back end runs as a separate process on the system clock, so the seeded times have to be
  // counted from real time.
  const int64_t now = std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The connection is local to this function and is closed on return, before the callers let the
  // back end work with the file. The tables have to be created before the inserts.
  data::Database db(data_dir / "rado.db");
  data::Schema::Apply(db);
  data::Migrations::Apply(db, nullptr);
  db.Execute("INSERT INTO servers (id, name, server_url, username, password) VALUES (1, 'p', ?, 'u', 'p')", {base});
  db.Execute("INSERT INTO channels (stream_id, server_id, name) VALUES (7, 1, 'Seven')");
  return now;
}

// The earlier recording is inserted first and takes id 1, so the capture the sweep starts becomes
// recording 2. The window stays open for ten minutes, far longer than the test, so it is the
// shutdown that closes the capture and not the end of the schedule.
TEST(RecordingsInTheBackend, StartUpClosesEarlierRecordingsTheSweepRecordsAndShutdownClosesTheCapture) {
  testing::TempFolder folder;
  const fs::path data_dir = folder / "data";
  const fs::path recordings = folder / "recordings";
  fs::create_directories(data_dir);
  fs::create_directories(recordings);
  testing::PacedStreamServer channel(testing::PacedStreamServer::TwelveSecondsOfTs(), seconds(12));
  const int64_t now = SeedChannel(data_dir, channel.Url(""));
  {
    // The inner block closes this connection before the server process starts.
    data::Database db(data_dir / "rado.db");
    // The temporary stream is destroyed at the end of the statement, so the 100 bytes are on disk
    // when the back end measures the file. They are not video, yet the row still ends completed
    // because the file is not empty.
    std::ofstream(recordings / "earlier.mkv", std::ios::binary) << std::string(100, 'x');
    db.Execute("INSERT INTO recordings (server_id, content_type, content_id, title, kind, state, file_path, started_at) "
               "VALUES (1, 'live', 7, 'earlier', 'recording', 'recording', ?, ?)",
               {(recordings / "earlier.mkv").string(), now - 600});
    db.Execute("INSERT INTO recording_schedules (server_id, content_type, content_id, title, starts_at, ends_at, "
               "created_at) VALUES (1, 'live', 7, 'Seven at night', ?, ?, ?)",
               {now - 10, now + 600, now});
  }

  const int port = testing::FreeLoopbackPort();
  testing::ServerProcess backend({.data_dir = data_dir,
                                  .arguments = {"--port", std::to_string(port)},
                                  .environment = {{"RADO_RECORDINGS_DIR", recordings.string()}}});
  ASSERT_TRUE(backend.WaitUntilServing(port));
  // Starting a capture can take a while, since a source is given up to 30 s to write its first
  // bytes; the 40 s leave room for that.
  ASSERT_TRUE(backend.WaitForLine("[schedule] 1 started recording 2: Seven at night", seconds(40)));
  // Real time for the capture to grow. The length check below asks for 2000 ms and not 3000,
  // because the file may lag behind the stream.
  std::this_thread::sleep_for(seconds(3));
  // SIGTERM can be handled, so the process gets to close its capture, and exit code 0 shows an
  // orderly end. The database is opened again only after that.
  EXPECT_EQ(backend.Stop(SIGTERM, seconds(20)), 0);

  data::Database db(data_dir / "rado.db");
  const data::Json earlier = *db.QuerySingle("SELECT * FROM recordings WHERE id=1");
  EXPECT_EQ(earlier["state"], "completed");
  EXPECT_EQ(earlier["size_bytes"], 100);
  const data::Json capture = *db.QuerySingle("SELECT * FROM recordings WHERE id=2");
  EXPECT_EQ(capture["state"], "completed");
  EXPECT_GT(capture["size_bytes"].get<int64_t>(), 0);
  EXPECT_GE(capture["duration_ms"].get<int64_t>(), 2000);
  // Shutdown closes the recording but leaves the schedule row as it was, so the two states differ
  // here.
  EXPECT_EQ(db.QuerySingle("SELECT state FROM recording_schedules")->at("state"), "recording");
  const fs::path file = capture["file_path"].get<std::string>();
  EXPECT_EQ(file.parent_path(), recordings);
  // A file with an incomplete ending could still have a size and a row, so it is decoded as well.
  EXPECT_EQ(testing::MediaTool::DecodeErrors(file), "");
}

// Nothing is recorded before the schedule starts, so the capture is recording 1. Its length has to
// come from the file, because the killed process had no chance to store one.
TEST(RecordingsInTheBackend, ARecordingCutShortByAKilledProcessIsClosedWithTheLengthItsFileHolds) {
  testing::TempFolder folder;
  const fs::path recordings = folder / "recordings";
  fs::create_directories(recordings);
  const std::string stream = testing::PacedStreamServer::TwelveSecondsOfTs();
  testing::PacedStreamServer channel(stream, seconds(12));
  testing::RunningBackend backend(
      [&](const fs::path& data_dir) {
        const int64_t now = SeedChannel(data_dir, channel.Url(""));
        data::Database db(data_dir / "rado.db");
        db.Execute("INSERT INTO recording_schedules (server_id, content_type, content_id, title, starts_at, ends_at, "
                   "created_at) VALUES (1, 'live', 7, 'Seven at night', ?, ?, ?)",
                   {now - 10, now + 600, now});
      },
      {{"RADO_RECORDINGS_DIR", recordings.string()}});
  ASSERT_TRUE(backend.process().WaitForLine("[schedule] 1 started recording 1: Seven at night", seconds(40)));
  // This connection stays open across the restart and reads what both processes wrote.
  data::Database db(backend.DatabasePath());
  const fs::path file = db.QuerySingle("SELECT file_path FROM recordings WHERE id=1")->at("file_path").get<std::string>();
  // About four seconds of the channel in the file, then the process dies without closing anything.
  const std::uintmax_t enough = stream.size() / 3;
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  // The loop also ends at the deadline, so the size is asserted again afterwards. Otherwise a
  // stalled channel would go on to the kill with too little in the file.
  while (fs::file_size(file) < enough && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(fs::file_size(file), enough);
  // SIGKILL cannot be caught, so no closing code runs in the old process. The row is read right
  // after the restart without polling, so the new process must have closed it by then.
  backend.Restart(SIGKILL);

  const data::Json row = *db.QuerySingle("SELECT * FROM recordings WHERE id=1");
  EXPECT_EQ(row["state"], "completed");
  EXPECT_EQ(row["size_bytes"], static_cast<int64_t>(fs::file_size(file)));
  // The bounds are wide because the kill lands at an arbitrary point of the stream. The source
  // holds 12 s, so a length above 13 s could not come from the file.
  EXPECT_GE(row["duration_ms"].get<int64_t>(), 1000) << row.dump();
  EXPECT_LE(row["duration_ms"].get<int64_t>(), 13000) << row.dump();
}

// A reaper pass that fails (here the database refuses to close a row) is logged, and the pass a
// minute later does the work.
TEST(RecordingsInTheBackend, TheRecordingReaperOutlivesAFailedPass) {
  testing::TempFolder folder;
  const fs::path recordings = folder / "recordings";
  fs::create_directories(recordings);
  testing::RunningBackend backend(
      [&](const fs::path& data_dir) {
        // No schedule is inserted here, so no sweep has a reason to open this address.
        const int64_t now = SeedChannel(data_dir, "http://127.0.0.1:9/");
        data::Database db(data_dir / "rado.db");
        std::ofstream(recordings / "earlier.mkv", std::ios::binary) << std::string(100, 'x');
        db.Execute("INSERT INTO recordings (server_id, content_type, content_id, title, kind, state, file_path, "
                   "started_at) VALUES (1, 'live', 7, 'earlier', 'recording', 'recording', ?, ?)",
                   {(recordings / "earlier.mkv").string(), now - 600});
        // The trigger aborts any update of a recording with the text 'refused', which is the text
        // expected in both log lines. Reads still work, so the passes get as far as closing the
        // row and fail there.
        db.Execute("CREATE TRIGGER refuse_closing BEFORE UPDATE ON recordings BEGIN SELECT RAISE(ABORT, 'refused'); END");
      },
      {{"RADO_RECORDINGS_DIR", recordings.string()}});
  EXPECT_TRUE(backend.process().WaitForLine("[recording] could not check earlier recordings: refused", seconds(5)));
  // The first pass comes a minute after start-up, hence the longer wait than for the check at the
  // start.
  ASSERT_TRUE(backend.process().WaitForLine("[recording] a recording reaper pass failed: refused", seconds(100)));
  data::Database db(backend.DatabasePath());
  // The aborted update changed nothing, so the row is still open for the next pass.
  EXPECT_EQ(db.QuerySingle("SELECT state FROM recordings WHERE id=1")->at("state"), "recording");
  // Dropped through the test's own connection while the back end runs; its next update then goes
  // through.
  db.Execute("DROP TRIGGER refuse_closing");
  // The next pass is at most about a minute away, and 100 s leave it some slack.
  const auto deadline = std::chrono::steady_clock::now() + seconds(100);
  while (db.QuerySingle("SELECT state FROM recordings WHERE id=1")->at("state") == "recording" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const data::Json row = *db.QuerySingle("SELECT * FROM recordings WHERE id=1");
  EXPECT_EQ(row["state"], "completed");
  EXPECT_EQ(row["size_bytes"], 100);
}

}  // namespace
}  // namespace morvanta::library
