/*
 * Drives the scheduled sync service on a manual clock, so hours of waiting pass in milliseconds.
 * The service runs its loop on its own thread and calls a recording engine, which notes the
 * requested age and the clock's time under a mutex. The test thread advances the clock when a
 * sleeper is registered on it, then blocks on a condition variable until the expected number of
 * calls has been recorded. Exact start times can therefore be compared, with no tolerance.
 */
#include "providers/scheduled_sync.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/clock.h"
#include "sync_test_support.h"

namespace morvanta::providers {
namespace {

using namespace std::chrono_literals;

// Records delta-sync calls with the clock's time; fails the chosen calls.
class RecordingSync final : public ISyncEngine {
 public:
  explicit RecordingSync(host::IClock& clock) : clock_(clock) {}
  void RunDeltaSync(int minimum_age_seconds, std::stop_token) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({minimum_age_seconds, clock_.UnixSeconds()});
    // The call was recorded one line earlier, so `at` holds the time the run began, before the
    // simulated duration is added.
    if (auto* manual = dynamic_cast<host::ManualClock*>(&clock_)) manual->Advance(takes_);
    changed_.notify_all();
    // Thrown after recording and notifying, so a failed run still counts towards WaitForCalls.
    if (fail_next_) {
      fail_next_ = false;
      throw std::runtime_error("no such table: servers");
    }
  }
  void SyncServer(const Json&, std::stop_token) override {}
  void SyncStreams(std::string_view, const Json&, std::int64_t, std::stop_token) override {}

  struct Call {
    int minimum_age;
    std::int64_t at;
  };
  std::vector<Call> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void WaitForCalls(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Reads calls_ directly because the lock is already held; going through Calls() would lock the
    // same non-recursive mutex twice.
    ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return calls_.size() >= count; }));
  }
  void FailNext() {
    std::lock_guard lock(mutex_);
    fail_next_ = true;
  }
  // Each sync moves the clock on by `duration`, as a long sync would.
  void Takes(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    takes_ = duration;
  }

 private:
  host::IClock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  bool fail_next_ = false;
  std::chrono::milliseconds takes_{0};
};

// Advances the clock once the service sleeps on it again.
void AdvanceWhenAsleep(host::ManualClock& clock, std::chrono::milliseconds by) {
  while (clock.Sleepers() == 0) std::this_thread::sleep_for(1ms);
  clock.Advance(by);
}

TEST(ScheduledSyncTest, FirstRunAfterThirtySecondsThenEveryFourHours) {
  host::ManualClock clock;
  RecordingSync sync(clock);
  LogLines log;
  const std::int64_t start = clock.UnixSeconds();
  ScheduledSyncService service(sync, clock);
  service.Start();

  AdvanceWhenAsleep(clock, 29s);
  // Advancing by 0 ms moves no time. It waits until a sleeper is on the clock, so the check below
  // sees the state after 29 of the 30 seconds.
  AdvanceWhenAsleep(clock, 0ms);
  EXPECT_TRUE(sync.Calls().empty());
  AdvanceWhenAsleep(clock, 1s);
  sync.WaitForCalls(1);

  sync.FailNext();
  AdvanceWhenAsleep(clock, 4h);
  sync.WaitForCalls(2);
  AdvanceWhenAsleep(clock, 4h);
  sync.WaitForCalls(3);
  service.Stop();

  const auto calls = sync.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].minimum_age, 14400);
  EXPECT_EQ(calls[0].at, start + 30);
  EXPECT_EQ(calls[1].at, start + 30 + 14400);
  EXPECT_EQ(calls[2].at, start + 30 + 2 * 14400);  // the failed run did not stop the loop
  EXPECT_EQ(log.All(), std::vector<std::string>{"[sync] Scheduled sync failed: no such table: servers"});
}

TEST(ScheduledSyncTest, ALongSyncDoesNotPushTheNextOneBack) {
  host::ManualClock clock;
  RecordingSync sync(clock);
  sync.Takes(1h);
  const std::int64_t start = clock.UnixSeconds();
  ScheduledSyncService service(sync, clock);
  service.Start();
  AdvanceWhenAsleep(clock, 30s);
  sync.WaitForCalls(1);
  // The first run took one hour of clock time, so three more hours reach four hours after its
  // start.
  AdvanceWhenAsleep(clock, 3h);
  sync.WaitForCalls(2);
  service.Stop();
  const auto calls = sync.Calls();
  EXPECT_EQ(calls[1].at, start + 30 + 14400);  // four hours after the first began, not after it ended
}

TEST(ScheduledSyncTest, IntervalInWholeSecondsAndQuietStop) {
  host::ManualClock clock;
  RecordingSync sync(clock);
  LogLines log;
  {
    // With a first delay of zero the run comes without any advance of the clock.
    ScheduledSyncService service(sync, clock, 0ms, 90500ms);
    service.Start();
    sync.WaitForCalls(1);
    // 90500 ms is cut to 90 whole seconds, not rounded up.
    EXPECT_EQ(sync.Calls()[0].minimum_age, 90);
  }
  // Stopped during the first wait: no run, no line.
  ScheduledSyncService waiting(sync, clock);
  waiting.Start();
  AdvanceWhenAsleep(clock, 10s);
  waiting.Stop();
  // The one call is from the block above; ten seconds are short of the thirty-second first wait.
  EXPECT_EQ(sync.Calls().size(), 1u);
  EXPECT_TRUE(log.All().empty());
}

}  // namespace
}  // namespace morvanta::providers
