#include "live/remux_clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace morvanta::live {
namespace {

TEST(RemuxClock, EachBudgetMeasuresFromItsOwnStart) {
  RemuxClock clock;
  EXPECT_EQ(clock.Poll(), std::chrono::milliseconds(300));
  const auto first = clock.StartBudget();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto second = clock.StartBudget();
  const auto a = first();
  const auto b = second();
  EXPECT_GE(a, std::chrono::milliseconds(30));
  EXPECT_LT(b, a);
  EXPECT_GE(first(), a);  // read afresh on every call
}

}  // namespace
}  // namespace morvanta::live
