/*
 * Checks which key frames may open a segment, by offering timestamps to a fresh SegmentSchedule in
 * rising order and collecting those that Take accepts.
 */
#include "media/segment_schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace morvanta::media {
namespace {

// Key frames (µs) offered in turn, and those that may begin a segment.
TEST(SegmentSchedule, FirstSegmentAboutOneSecondThenAboutThree) {
  struct Case {
    const char* name;
    std::vector<int64_t> key_frames;
    std::vector<int64_t> cuts;
  };
  // Cut points lie 1 s after the first key frame and then every 3 s: 1, 4, 7, 10. A key frame is
  // taken once it reaches the next point. With frames every 2 s, 2 passes point 1, 4 meets 4, 8
  // passes 7 and 10 meets 10.
  const Case cases[] = {
      {"a key frame every second", {0, 1'000'000, 2'000'000, 3'000'000, 4'000'000, 5'000'000, 7'000'000},
       {0, 1'000'000, 4'000'000, 7'000'000}},
      {"every two seconds: the grid, not the last cut", {0, 2'000'000, 4'000'000, 6'000'000, 8'000'000, 10'000'000},
       {0, 2'000'000, 4'000'000, 8'000'000, 10'000'000}},
      {"a start that is not zero", {90'000, 1'089'999, 1'090'000, 4'090'000}, {90'000, 1'090'000, 4'090'000}},
      {"a gap skips the points it passed", {0, 1'000'000, 11'000'000, 13'000'000, 14'000'000},
       {0, 1'000'000, 11'000'000, 13'000'000}},
      {"key frames only every ten seconds", {0, 10'000'000, 20'000'000}, {0, 10'000'000, 20'000'000}},
  };
  for (const auto& c : cases) {
    SegmentSchedule schedule;
    std::vector<int64_t> cuts;
    for (const int64_t t : c.key_frames)
      if (schedule.Take(t)) cuts.push_back(t);
    EXPECT_EQ(cuts, c.cuts) << c.name;
  }
}

}  // namespace
}  // namespace morvanta::media
