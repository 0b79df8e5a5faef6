/*
 * Exercises the object that owns a worker thread and lets other threads hold, resume, stop and
 * dispose of it. A body passed to Start runs on its own thread, polls Stopping or parks in
 * WaitWhileHeld, and can register stop callbacks through WhileRunning. Stop raises the signal and
 * waits a bounded time for the body, while Dispose also stops the run but frees its resources once
 * the body has returned. The tests use atomics and promises to place each call before, during or
 * after the body.
 */
#include "media/run_lifetime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace morvanta::media {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `done` holds.
template <class Condition>
bool Eventually(Condition done, std::chrono::milliseconds limit = 5s) {
  // The steady clock keeps the limit valid if the system time changes. The condition is tested
  // before the limit, so one that already holds returns true without sleeping.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(RunLifetime, HoldAndResumeOfAFinishedRun) {
  RunLifetime lifetime;
  lifetime.Start("remux-1", [] {});
  ASSERT_TRUE(Eventually([&] { return lifetime.Finished(); }));
  // Holding a finished run is refused, since nothing is left to pause, yet Resume still reports
  // success because the gate is open. Finishing alone does not count as stopping.
  EXPECT_FALSE(lifetime.Hold());
  EXPECT_TRUE(lifetime.Resume());
  EXPECT_FALSE(lifetime.Held());
  EXPECT_FALSE(lifetime.Stopping());
}

TEST(RunLifetime, StopBeforeStartFiresTheSignalAndReturnsAtOnce) {
  RunLifetime lifetime;
  std::atomic<int> fired{0};
  // The returned registration is kept in a variable so that the callback stays registered until
  // the stop arrives.
  auto registration = lifetime.WhileRunning([&] { ++fired; });
  const auto begun = std::chrono::steady_clock::now();
  lifetime.Stop();
  lifetime.Stop();  // fires nothing new
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
  EXPECT_EQ(fired.load(), 1);
  EXPECT_TRUE(lifetime.Stopping());
  // A callback registered after the stop runs at once.
  auto late = lifetime.WhileRunning([&] { ++fired; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(RunLifetime, StopWaitsForTheThreadOnceAndWithinTheTimeOut) {
  // The argument is the join limit in milliseconds. The body ignores the stop, so the first Stop
  // has to run into this limit; the 250 ms lower bound leaves some slack for timing.
  RunLifetime lifetime(300);
  std::atomic<bool> release{false};
  lifetime.Start("remux-2", [&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);  // ignores the stop signal
  });
  auto begun = std::chrono::steady_clock::now();
  lifetime.Stop();
  const auto first = std::chrono::steady_clock::now() - begun;
  EXPECT_GE(first, 250ms);
  EXPECT_LT(first, 3s);
  begun = std::chrono::steady_clock::now();
  lifetime.Stop();  // already joined once: no second wait
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 200ms);
  EXPECT_FALSE(lifetime.Finished());
  release = true;
  // The body reads the local `release` by reference, so the test waits for it to finish before
  // that variable goes out of scope.
  EXPECT_TRUE(Eventually([&] { return lifetime.Finished(); }));
}

TEST(RunLifetime, AHeldRunThatIsStoppedWakesAndSeesTheStop) {
  RunLifetime lifetime;
  std::promise<bool> waited;
  std::atomic<bool> at_gate{false};
  // Holding before Start closes the gate in advance, so the body cannot slip past it.
  ASSERT_TRUE(lifetime.Hold());
  EXPECT_TRUE(lifetime.Held());
  lifetime.Start("remux-3", [&] {
    // Set just before the wait, so the stop may come slightly ahead of WaitWhileHeld or during it.
    // Both orders must give false.
    at_gate = true;
    waited.set_value(lifetime.WaitWhileHeld());
  });
  ASSERT_TRUE(Eventually([&] { return at_gate.load(); }));
  lifetime.Stop();
  auto result = waited.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_TRUE(lifetime.Stopping());
  EXPECT_FALSE(lifetime.Held());  // the stop opened the gate
}

TEST(RunLifetime, ResumeLetsAHeldRunGoOn) {
  RunLifetime lifetime;
  ASSERT_TRUE(lifetime.Hold());
  std::promise<bool> waited;
  lifetime.Start("remux-4", [&] { waited.set_value(lifetime.WaitWhileHeld()); });
  // Gives the body time to reach the gate. If it is slower than that, it finds the gate open and
  // the result is still true, so the test does not depend on this delay.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(lifetime.Resume());
  auto result = waited.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  lifetime.Dispose();
}

TEST(RunLifetime, StopOnTheRunsOwnThreadDoesNotWait) {
  RunLifetime lifetime;
  std::promise<std::chrono::steady_clock::duration> took;
  lifetime.Start("remux-5", [&] {
    const auto begun = std::chrono::steady_clock::now();
    // A thread cannot join itself, so Stop called from the body must raise the signal and return
    // without waiting.
    lifetime.Stop();
    took.set_value(std::chrono::steady_clock::now() - begun);
  });
  auto result = took.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_LT(result.get(), 1s);
  EXPECT_TRUE(lifetime.Stopping());
}

TEST(RunLifetime, DisposeWhileRunningFreesWhenTheBodyReturns) {
  RunLifetime lifetime;
  std::atomic<bool> release{false};
  lifetime.Start("remux-6", [&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  // Dispose may wait for the body, which is itself waiting for `release`, so it runs on a helper
  // thread while the test looks at the state in between.
  std::thread dispose([&] { lifetime.Dispose(); });
  // Disposed but not finished: not freed yet, the stop has fired.
  EXPECT_TRUE(Eventually([&] { return lifetime.Stopping(); }));
  EXPECT_FALSE(lifetime.Finished());
  release = true;
  dispose.join();
  ASSERT_TRUE(Eventually([&] { return lifetime.Finished(); }));
  // Polled separately because freeing may come slightly after Finished turns true. A null
  // registration is the sign that the run has been freed, and the calls below must still answer
  // without throwing.
  ASSERT_TRUE(Eventually([&] { return !lifetime.WhileRunning([] {}); }));  // freed: nothing registers
  EXPECT_FALSE(lifetime.Hold());
  EXPECT_TRUE(lifetime.Resume());
  EXPECT_FALSE(lifetime.Held());
  EXPECT_FALSE(lifetime.WaitWhileHeld());
}

TEST(RunLifetime, FinishAloneNeverFrees) {
  RunLifetime lifetime;
  lifetime.Start("remux-7", [] { throw std::runtime_error("escaped"); });
  ASSERT_TRUE(Eventually([&] { return lifetime.Finished(); }));  // an escaping exception still finishes
  EXPECT_FALSE(lifetime.Stopping());
  // A registration is still handed out after the body has ended, which shows that freeing needs
  // Dispose as well as the end of the body.
  EXPECT_NE(lifetime.WhileRunning([] {}), nullptr);
  lifetime.Dispose();  // after the body returned: frees at once
  EXPECT_TRUE(lifetime.Stopping());
  EXPECT_EQ(lifetime.WhileRunning([] {}), nullptr);
}

TEST(RunLifetime, TheThreadOutlivesItsOwner) {
  std::atomic<bool> release{false};
  std::atomic<bool> ended{false};
  {
    RunLifetime lifetime(50);
    // Linux limits a thread name to 15 characters plus the terminator, so a longer name must not
    // keep the body from running. The body captures only variables declared outside the block,
    // because it goes on after `lifetime` is destroyed.
    lifetime.Start("a-name-longer-than-fifteen-characters", [&] {
      while (!release.load()) std::this_thread::sleep_for(1ms);
      ended = true;
    });
  }  // destroyed: disposed, join gave up after 50 ms
  release = true;
  EXPECT_TRUE(Eventually([&] { return ended.load(); }));
}

// Stop, hold, resume and dispose from several threads while the run ends on its own.
TEST(RunLifetime, ControlCallsRaceTheRunsEnd) {
  for (int round = 0; round < 50; ++round) {
    auto lifetime = std::make_unique<RunLifetime>();
    std::atomic<int> raised{0};
    // The registration belongs to the body and goes away with it. The callback therefore runs once
    // if the stop meets a live registration, and not at all if the body has already ended.
    lifetime->Start("remux-race", [&, raw = lifetime.get()] {
      auto registration = raw->WhileRunning([&] { ++raised; });
      for (int packet = 0; packet < 20 && !raw->Stopping(); ++packet) {
        // WaitWhileHeld returns false when a stop opened the gate, and the loop then ends. A hold
        // that nobody resumes cannot block the round for good, because Dispose is called in every
        // round.
        if (raw->Held() && !raw->WaitWhileHeld()) break;
        std::this_thread::yield();
      }
    });
    // Releases the four callers together, so that their calls overlap as much as possible.
    std::latch go(4);
    std::vector<std::thread> callers;
    callers.emplace_back([&] { go.arrive_and_wait(); for (int i = 0; i < 20; ++i) lifetime->Hold(); });
    callers.emplace_back([&] { go.arrive_and_wait(); for (int i = 0; i < 20; ++i) lifetime->Resume(); });
    // Even rounds let Stop compete with Dispose; in odd rounds Dispose alone has to bring about
    // the stop.
    callers.emplace_back([&] { go.arrive_and_wait(); if (round % 2 == 0) lifetime->Stop(); });
    callers.emplace_back([&] { go.arrive_and_wait(); lifetime->Dispose(); });
    for (auto& caller : callers) caller.join();
    ASSERT_TRUE(Eventually([&] { return lifetime->Finished(); }));
    EXPECT_TRUE(lifetime->Stopping());
    EXPECT_LE(raised.load(), 1);
  }
}

}  // namespace
}  // namespace morvanta::media
