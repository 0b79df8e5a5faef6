// Cancelling a schedule while the schedule sweep moves the same row: the cancel stops the capture
// of a recording schedule, and when the sweep closed the row meanwhile, the cancel reports the
// state the sweep left instead of overwriting it.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "api/library/recording_schedule_endpoints.h"
#include "data/migrations.h"
#include "data/schema.h"
#include "support/temp_folder.h"

namespace morvanta::api::library {
namespace {

using Json = morvanta::library::Json;

// Records the captures it is asked to stop and runs `on_stop` as the stop happens.
class StoppingRecordings final : public morvanta::library::IRecordings {
 public:
  // The overrides other than Stop give back empty, false or zero answers, since the tests only
  // look at what Stop was asked to do.
  morvanta::library::RecordingStarted Start(const morvanta::library::RecordingRequest&, std::stop_token) override {
    return {};
  }
  Json List(std::stop_token) override { return Json::array(); }
  std::optional<Json> Get(int64_t, std::stop_token) override { return std::nullopt; }
  bool Stop(int64_t id, std::stop_token) override {
    // The id is noted before the callback runs, so a stop whose callback throws is still on
    // record.
    stopped.push_back(id);
    if (on_stop) on_stop();
    return true;
  }
  bool Delete(int64_t, std::stop_token) override { return false; }
  int Reap(std::stop_token) override { return 0; }
  int Reconcile(std::stop_token) override { return 0; }
  int StopAll(std::stop_token) override { return 0; }
  Json DescribeLimits(std::stop_token) override { return Json::object(); }

  std::vector<int64_t> stopped;
  std::function<void()> on_stop;
};

// gtest builds a new fixture object for each test, so each starts with its own folder, database
// and empty list of stops. folder_ is declared before db_ because members are destroyed in
// reverse: the database closes before its folder goes.
class ScheduleCancelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data::Schema::Apply(db_);
    data::Migrations::Apply(db_, nullptr);
  }
  // A schedule in `state`, recording `recording_id` when given.
  std::int64_t Schedule(const std::string& state, std::optional<std::int64_t> recording_id) {
    const auto row = db_.QuerySingle(
        "INSERT INTO recording_schedules(server_id, content_id, title, starts_at, ends_at, state, recording_id, "
        "created_at) VALUES(1, 7, 't', 100, 200, @p0, @p1, 1) RETURNING id",
        {state, recording_id});
    return (*row)["id"].get<std::int64_t>();
  }
  // Reads the stored row, so a test can compare what the reply claims with what the table holds.
  std::string StateOf(std::int64_t id) {
    return db_.QuerySingle("SELECT state FROM recording_schedules WHERE id=@p0", {id})->at("state");
  }

  testing::TempFolder folder_;
  data::Database db_{folder_ / "rado.db"};
  StoppingRecordings recordings_;
};

TEST_F(ScheduleCancelTest, ARecordingScheduleHasItsCaptureStoppedThenIsCancelled) {
  const std::int64_t id = Schedule("recording", 12);
  EXPECT_EQ(RecordingScheduleEndpoints::CancelSchedule(db_, recordings_, id, {}).body,
            R"({"cancelled":true,"state":"cancelled"})");
  EXPECT_EQ(recordings_.stopped, std::vector<int64_t>{12});
  EXPECT_EQ(StateOf(id), "cancelled");

  // With no recording id there is no capture to stop: the schedule is still cancelled, and the
  // list keeps the single entry from the first half.
  const std::int64_t without_recording = Schedule("recording", std::nullopt);
  EXPECT_EQ(RecordingScheduleEndpoints::CancelSchedule(db_, recordings_, without_recording, {}).body,
            R"({"cancelled":true,"state":"cancelled"})");
  EXPECT_EQ(recordings_.stopped.size(), 1u);
}

TEST_F(ScheduleCancelTest, WhenTheSweepClosesTheRowMeanwhileItsStateStands) {
  const std::int64_t id = Schedule("recording", 12);
  // The callback plays the sweep. It runs inside Stop, in the middle of CancelSchedule, so the row
  // is already 'completed' when the cancel comes to settle the state.
  recordings_.on_stop = [&] { db_.Execute("UPDATE recording_schedules SET state='completed' WHERE id=@p0", {id}); };
  const auto reply = RecordingScheduleEndpoints::CancelSchedule(db_, recordings_, id, {});
  // Losing the race is not an error: the status stays 200 and only "cancelled" turns false.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"cancelled":false,"state":"completed"})");
  EXPECT_EQ(StateOf(id), "completed");
}

TEST_F(ScheduleCancelTest, AStopThatFailsLeavesTheScheduleAsItWas) {
  const std::int64_t id = Schedule("recording", 12);
  // The exception passes from Stop through CancelSchedule to the caller. A schedule marked
  // cancelled here would hide a capture that may still be running.
  recordings_.on_stop = [] { throw std::runtime_error("disk gone"); };
  EXPECT_THROW(RecordingScheduleEndpoints::CancelSchedule(db_, recordings_, id, {}), std::runtime_error);
  EXPECT_EQ(StateOf(id), "recording");
}

}  // namespace
}  // namespace morvanta::api::library
