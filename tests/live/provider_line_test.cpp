/*
 * Exercises the leases that named holders take on a provider's line, and the rule that background
 * fetching gives way to them. Taking a free line runs the stand-aside hook once. When the last
 * lease ends, a quiet period of 20 seconds follows before fetching may resume. Most timing is
 * driven by a manual clock, so leases run out without waiting. The last two tests use real threads
 * to check that the hook runs once under contention and is joined at shutdown.
 */
#include "live/provider_line.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <thread>
#include <vector>

#include "live_proxy_test_support.h"

namespace morvanta::live {
namespace {

using namespace std::chrono_literals;

class ProviderLineTest : public ::testing::Test {
 protected:
  ProviderLineTest() {
    line_.SetStandAside([this](std::stop_token) { ++hook_runs_; });
  }
  host::ManualClock clock_;
  // Built on clock_, which therefore has to be declared first; advancing that clock is what ends
  // leases in these tests.
  ProviderLine line_{clock_};
  std::atomic<int> hook_runs_{0};
};

TEST_F(ProviderLineTest, TakingAFreeLineStandsFetchingAsideOnce) {
  // Has to exist before the first Take, or the log line checked below would be missed.
  CapturedLines log;
  EXPECT_FALSE(line_.InUse());
  EXPECT_TRUE(line_.FreeForFetching());
  line_.Take("recording", 10min, {});
  EXPECT_TRUE(line_.InUse());
  EXPECT_FALSE(line_.FreeForFetching());
  EXPECT_EQ(hook_runs_.load(), 1);
  EXPECT_EQ(log.StartingWith("[line] "), std::vector<std::string>{"[line] taken by recording; what was being fetched stands aside"});

  line_.Take("watching", 1min, {});  // a busy line: no stand-aside
  line_.Take("recording", 30s, {});  // the same holder again moves its end, earlier too
  EXPECT_EQ(hook_runs_.load(), 1);
  // The watching lease ends at 60 s and the shortened recording lease at 30 s. Had recording kept
  // its first ten minutes, the line would still be in use after the next step. A lease is over at
  // the very moment of its end.
  clock_.Advance(59s);
  EXPECT_TRUE(line_.InUse());
  clock_.Advance(1s);
  EXPECT_FALSE(line_.InUse());
}

TEST_F(ProviderLineTest, QuietPeriodCountsFromTheEndOfTheLease) {
  line_.Take("recording", 10min, {});
  line_.Release("recording");
  EXPECT_FALSE(line_.InUse());
  EXPECT_FALSE(line_.FreeForFetching());
  clock_.Advance(19s);
  EXPECT_FALSE(line_.FreeForFetching());
  clock_.Advance(1s);
  EXPECT_TRUE(line_.FreeForFetching());

  // A playlist lease that runs out while nobody looks: free 30 s after the last request, free
  // for fetching 20 s after that, counted from the lease end, not from when it was noticed.
  line_.Take(LineHolders::WatchingLive(3, 42), 30s, {});
  // The lease ended 15 s ago, so 5 s of quiet remain: still closed at 49 s, open at 50 s.
  clock_.Advance(45s);
  EXPECT_FALSE(line_.InUse());
  EXPECT_FALSE(line_.FreeForFetching());
  clock_.Advance(4s);
  EXPECT_FALSE(line_.FreeForFetching());
  clock_.Advance(1s);
  EXPECT_TRUE(line_.FreeForFetching());
  // One run for each Take of a free line; releasing or running out adds none.
  EXPECT_EQ(hook_runs_.load(), 2);
}

TEST_F(ProviderLineTest, RecordingsDoNotTakeALineSomeoneWatches) {
  struct Case {
    std::string_view holder;
    bool recording_may_take;
  };
  const Case cases[] = {
      {"watching:3:42", false}, {"watching", false}, {"previews", true}, {"Watching", true}, {"watchingX", true},
  };
  for (const auto& c : cases) {
    ProviderLine line{clock_};
    line.Take(c.holder, 1min, {});
    EXPECT_EQ(line.TakeUnlessWatched("recording", 10min, {}), c.recording_may_take) << c.holder;
    // Also proves that a refused take leaves no lease behind: another holder is seen only where
    // the recording was let in.
    EXPECT_EQ(line.HeldByAnyoneBut(c.holder), c.recording_may_take) << c.holder;
  }
  // A watching lease that has ended does not count.
  ProviderLine line{clock_};
  line.Take("watching", 1min, {});
  clock_.Advance(1min);
  EXPECT_TRUE(line.TakeUnlessWatched("recording", 10min, {}));
}

TEST_F(ProviderLineTest, HoldersRenewAndSeeOthers) {
  line_.Take("previews", 10min, {});
  EXPECT_FALSE(line_.HeldByAnyoneBut("previews"));
  line_.Take("watching", 10min, {});
  EXPECT_TRUE(line_.HeldByAnyoneBut("previews"));
  line_.Release("watching");

  // The new length counts from now and replaces the old end, so the lease outlives its first ten
  // minutes and ends at twenty.
  line_.Renew("previews", 20min);
  clock_.Advance(15min);
  EXPECT_TRUE(line_.InUse());
  clock_.Advance(5min);
  EXPECT_FALSE(line_.InUse());
  line_.Renew("previews", 20min);  // ended: not brought back
  EXPECT_FALSE(line_.InUse());

  struct Case {
    std::string_view holder;
    bool watching;
  };
  const Case cases[] = {{"watching", true},  {"watching:1:2", true}, {"watching:", true},
                        {"Watching", false}, {"watchingx", false},   {"recording", false}};
  // The name must be exactly "watching" or begin with "watching:", in lower case.
  for (const auto& c : cases) EXPECT_EQ(LineHolders::IsWatching(c.holder), c.watching) << c.holder;
  EXPECT_EQ(LineHolders::WatchingLive(3, -42), "watching:3:-42");
}

TEST_F(ProviderLineTest, ConcurrentTakesOfAFreeLineRunTheHookOnce) {
  for (int round = 0; round < 20; ++round) {
    ProviderLine line{clock_};
    std::atomic<int> runs{0};
    line.SetStandAside([&](std::stop_token) { ++runs; });
    constexpr int kThreads = 8;
    // Holds all eight threads until the last has arrived, so that they compete for the free line.
    std::barrier start(kThreads);
    {
      // The jthreads join when this block ends, so every Take and Claim has returned before Stop
      // is called.
      std::vector<std::jthread> takers;
      for (int i = 0; i < kThreads; ++i)
        takers.emplace_back([&, i] {
          start.arrive_and_wait();
          if (i % 2 == 0)
            line.Take("holder" + std::to_string(i), 1min, {});
          else
            line.Claim("holder" + std::to_string(i), 1min);
        });
    }
    line.Stop();  // joins the hooks that claims started
    EXPECT_EQ(runs.load(), 1) << "round " << round;
  }
}

TEST_F(ProviderLineTest, ClaimDoesNotWaitForTheHookAndShutdownJoinsIt) {
  // Declared outside the block, with finished, because the hook still writes to them while the
  // line is being destroyed. A second run of the hook would throw at set_value.
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  {
    ProviderLine line{clock_};
    line.SetStandAside([&](std::stop_token stop) {
      entered.set_value();
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      finished = true;
    });
    line.Claim("previews", 10min);  // returns while the hook still runs
    // Makes sure the hook has started; it can end only after a stop request, so finished must
    // still be false.
    entered.get_future().wait();
    EXPECT_FALSE(finished.load());
  }
  // Leaving the block destroyed the line, which must have requested the stop and waited for the
  // hook to end.
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace morvanta::live
