/*
 * Checks the arithmetic behind the rewind and pause buffers: each call takes plain numbers,
 * playlist text or a segment list, and its result is compared at once. A segment counts as 3
 * seconds throughout, which ties the planned segment count to the planned duration and to
 * SegmentDurationMs.
 */
#include "live/session_buffers.h"

#include <gtest/gtest.h>

namespace morvanta::live {
namespace {

TEST(LiveBuffer, PlanTakesTheSmallerLimitAndAtLeastFourSegments) {
  struct Case {
    const char* name;
    double minutes, max_bytes;
    LiveRewindPlan expected;
  };
  // Time allows minutes * 60 / 3 segments and size allows max_bytes / 3145728, rounded down.
  // Thirty minutes give 600 against 682 by size, so time decides; in the byte case 10 beats 1200.
  // 0.05 minutes is one segment, raised to four, hence 12'000 ms.
  const Case cases[] = {
      {"by time", 30, 2147483648.0, {true, 600, 1'800'000, 2147483648}},
      {"one minute", 1, 1e9, {true, 20, 60'000, 1'000'000'000}},
      {"raised to four", 0.05, 1e9, {true, 4, 12'000, 1'000'000'000}},
      {"by bytes", 60, 10 * 3145728.0 + 5, {true, 10, 30'000, 31457285}},
      {"no bytes", 10, 0, LiveRewindPlan::Off()},
      {"no minutes", 0, 1e9, LiveRewindPlan::Off()},
  };
  for (const auto& c : cases) EXPECT_EQ(LiveBuffer::Plan(c.minutes, c.max_bytes), c.expected) << c.name;
}

TEST(LiveBuffer, PlaylistDuration) {
  EXPECT_EQ(LiveBuffer::PlaylistDurationMs("#EXTM3U\n#EXTINF:3.000,\nseg0.ts\n#EXTINF:3.000,\nseg1.ts\r\n"
                                           "#EXTINF:3.000,\nseg2.ts\n  #EXTINF:2.5,title\nseg3.ts\n#EXTINF:-1,\n"),
            11'500);
  EXPECT_EQ(LiveBuffer::PlaylistDurationMs(""), 0);
  EXPECT_EQ(LiveBuffer::PlaylistDurationMs("#EXTINF:0.0005\n"), 0);   // 0.5 ms: half to even
  EXPECT_EQ(LiveBuffer::PlaylistDurationMs("#EXTINF:0.0015\n"), 2);   // 1.5 ms
  // Only 1e1 and 1 count: the tag is case-sensitive, a comma ends the number, and text that is no
  // number adds nothing.
  EXPECT_EQ(LiveBuffer::PlaylistDurationMs("#EXTINF:1e1,\n#extinf:5,\n#EXTINF:1,5,\n#EXTINF:abc\n"), 11'000);
  EXPECT_EQ(LiveBuffer::SegmentDurationMs(3), 9000);
  EXPECT_EQ(LiveBuffer::SegmentDurationMs(-1), 0);
}

TEST(LiveBuffer, OverflowNeverTakesTheNewestTwo) {
  std::vector<BufferedSegment> five;
  for (int i = 0; i < 5; ++i) five.push_back({"seg" + std::to_string(i), 1000});
  // Segments go oldest first until the rest fits: 5000 bytes become 2000 after three are dropped.
  EXPECT_EQ(LiveBuffer::Overflow(five, 2500), (std::vector<std::string>{"seg0", "seg1", "seg2"}));
  EXPECT_EQ(LiveBuffer::Overflow(five, 100), (std::vector<std::string>{"seg0", "seg1", "seg2"}));
  EXPECT_EQ(LiveBuffer::Overflow(five, 5000), std::vector<std::string>{});
  EXPECT_EQ(LiveBuffer::Overflow({five[0], five[1]}, 1), std::vector<std::string>{});
  // A limit of 0 removes nothing, unlike the small limit of 100 above.
  EXPECT_EQ(LiveBuffer::Overflow(five, 0), std::vector<std::string>{});
  EXPECT_EQ(LiveBuffer::TotalBytes(five), 5000);
}

TEST(PauseBuffer, Arithmetic) {
  EXPECT_EQ(PauseBuffer::TargetMs(0.5), 30'000);
  EXPECT_EQ(PauseBuffer::TargetMs(-1), 0);
  EXPECT_EQ(PauseBuffer::TargetMs(2.5 / 60000.0), 2);  // 2.5 ms: half to even, not away from zero
  // The second argument is taken off the target, and the result stays between 0 and the target.
  EXPECT_EQ(PauseBuffer::BufferMs(60'000, -5), 60'000);
  EXPECT_EQ(PauseBuffer::BufferMs(60'000, 70'000), 0);
}

TEST(Records, NotFoundValues) {
  EXPECT_FALSE(SessionBuffer::None().found);
  EXPECT_EQ(SessionBuffer::None().session_id, "");
  EXPECT_FALSE(LiveRewindView::None().session_id.has_value());
  EXPECT_FALSE(LiveRewindPlan::Off().enabled);
}

}  // namespace
}  // namespace morvanta::live
