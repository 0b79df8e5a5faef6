#include "providers/read_ahead.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace morvanta::providers {
namespace {

// Reads "0", "1", … up to `count`, then fails when `fail` says so, else ends.
auto Numbers(int count, bool fail) {
  return [count, fail, read = 0](std::string& next) mutable {
    if (read == count) {
      if (fail) throw std::runtime_error("read failed");
      return false;
    }
    next = std::to_string(read++);
    return true;
  };
}

// Takes items alternately one at a time and a batch at a time, so both hand-overs are mixed, into
// `taken` (kept when a failure comes through).
void Drain(ReadAhead<std::string>& items, std::vector<std::string>& taken) {
  for (bool one = true;; one = !one) {
    if (one) {
      std::string next;
      if (!items.Next(next)) return;
      taken.push_back(next);
    } else {
      const auto batch = items.NextBatch();
      if (batch.empty()) return;
      taken.insert(taken.end(), batch.begin(), batch.end());
    }
  }
}

TEST(ReadAheadTest, ItemsArriveInOrderAndAFailureAfterThem) {
  struct Case {
    int count;
    std::size_t batch_size;
    bool fail;
  };
  for (const Case& c : {Case{0, 4, false}, Case{1, 4, false}, Case{1000, 7, false}, Case{1000, 512, false},
                        Case{0, 4, true}, Case{1000, 7, true}, Case{1024, 512, true}}) {
    SCOPED_TRACE(::testing::Message() << c.count << " items, batches of " << c.batch_size << (c.fail ? ", failing" : ""));
    std::vector<std::string> expected;
    for (int i = 0; i < c.count; ++i) expected.push_back(std::to_string(i));

    ReadAhead<std::string> items(Numbers(c.count, c.fail), c.batch_size, 2);
    std::vector<std::string> taken;
    if (c.fail) {
      try {
        Drain(items, taken);
        ADD_FAILURE() << "the failure must reach the consumer";
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "read failed");
      }
    } else {
      Drain(items, taken);
      std::string next;
      EXPECT_FALSE(items.Next(next));
      EXPECT_TRUE(items.NextBatch().empty());
    }
    // Whatever was read before a failure is handed out first.
    EXPECT_EQ(taken, expected);
  }
}

TEST(ReadAheadTest, AnAbandonedReaderStops) {
  // The consumer goes away after one batch of an endless sequence: the reader thread must end.
  ReadAhead<std::string> items([](std::string& next) {
    next = "x";
    return true;
  }, 16, 2);
  EXPECT_EQ(items.NextBatch().size(), 16u);
}

}  // namespace
}  // namespace morvanta::providers
