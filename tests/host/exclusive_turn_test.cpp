/*
 * Checks that ExclusiveTurn admits one holder at a time, that a blocked waiter leaves when its
 * stop fires, and that a free turn is granted even to a stopped caller.
 */
#include "host/exclusive_turn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/cancellation.h"

namespace morvanta::host {
namespace {

using namespace std::chrono_literals;

TEST(ExclusiveTurn, OneHolderAtATimeAndAWaiterLeavesOnItsStop) {
  ExclusiveTurn turn;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::jthread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        const auto held = turn.Take({});
        const int now = ++inside;
        // Raises most to now. A failed exchange reloads seen, so the loop ends once another thread
        // has stored a value at least as high.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        --inside;
      }
    });
  // Destroying the jthreads joins them, so most is final when it is read.
  callers.clear();
  EXPECT_EQ(most.load(), 1);

  std::stop_source stop;
  auto held = std::make_unique<ExclusiveTurn::Held>(turn.Take({}));
  auto waiter = std::async(std::launch::async, [&] {
    try {
      const auto never = turn.Take(stop.get_token());
      return std::string("taken");
    } catch (const OperationCancelled&) {
      return std::string("cancelled");
    }
  });
  // Still blocked after 50 ms, because held keeps the turn.
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), "cancelled");

  // Released, the turn is free again, also for a caller whose stop has already fired.
  held.reset();
  EXPECT_NO_THROW(turn.Take(stop.get_token()));
}

}  // namespace
}  // namespace morvanta::host
