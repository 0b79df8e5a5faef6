/*
 * Checks that BackgroundTasks runs jobs without blocking the caller, logs a thrown failure as one
 * line, and stays silent about a cancelled job. CapturedLog replaces the log sink while it lives
 * and guards its lines with a mutex, since jobs may log from other threads.
 */
#include "host/background_tasks.h"

#include <atomic>
#include <gtest/gtest.h>
#include <latch>
#include <stdexcept>

#include "host/cancellation.h"
#include "host/log.h"

namespace morvanta::host {
namespace {

class CapturedLog {
 public:
  CapturedLog() {
    SetLogSinkForTests([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~CapturedLog() { SetLogSinkForTests({}); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(BackgroundTasks, AFailurePrintsOneLineWithTheJobName) {
  CapturedLog log;
  {
    BackgroundTasks tasks;
    tasks.Run("sync", [](std::stop_token) { throw std::runtime_error("boom"); });
    tasks.Join();
  }
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[sync] failed: boom"});
}

TEST(BackgroundTasks, ACancelledJobPrintsNothing) {
  // Declared before tasks, so it is destroyed after them.
  CapturedLog log;
  BackgroundTasks tasks;
  std::latch running(1);
  tasks.Run("epg", [&](std::stop_token stop) {
    running.count_down();
    while (!stop.stop_requested()) std::this_thread::yield();
    ThrowIfStopped(stop);
  });
  // Makes sure the stop reaches a job that is already running.
  running.wait();
  tasks.StopAll();
  tasks.Join();
  EXPECT_TRUE(log.Lines().empty());
}

TEST(BackgroundTasks, RunReturnsBeforeTheJobHasDoneAnyWork) {
  BackgroundTasks tasks;
  std::latch release(1);
  std::atomic<bool> done{false};
  tasks.Run("slow", [&](std::stop_token) {
    release.wait();
    done = true;
  });
  // The job cannot pass the latch yet, so this holds under any scheduling.
  EXPECT_FALSE(done);
  release.count_down();
  tasks.Join();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace morvanta::host
