/*
 * Checks the pure rules behind recordings and schedules with tables of inputs and expected
 * results. They cover file names, final states, playback offsets, which recordings expire, and
 * which schedule windows are refused. Times are passed in as fixed numbers, so no result depends
 * on the real clock. File names use local time, so that test pins the time zone as well.
 */
#include "library/recording_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "library/schedule_rules.h"

namespace morvanta::library {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Pins the machine's zone to three hours east of UTC (a POSIX rule, no zone files needed).
class PinnedZone {
 public:
  // The old value is copied before setenv can invalidate the pointer, and tzset makes the C
  // library take up the new zone.
  PinnedZone() {
    if (const char* zone = std::getenv("TZ")) before_ = zone;
    setenv("TZ", "XYZ-3", 1);
    tzset();
  }
  ~PinnedZone() {
    if (before_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", before_.c_str(), 1);
    }
    // Needed again here, or the library could go on using the pinned zone after the variable is
    // restored.
    tzset();
  }

 private:
  std::string before_;
};

std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// 2024-02-29 21:59:59 UTC, which is 2024-03-01 00:59:59 in the pinned zone.
const system_clock::time_point kStart = system_clock::time_point{} + seconds(1'709'243'999);

TEST(RecordingRules, FileNames) {
  // Must live until the last row is checked, since names are built from local time. The start is
  // 59 seconds into its minute and still gives 00-59: seconds are dropped, not rounded.
  const PinnedZone zone;
  struct Case {
    std::string name, title, expected;
  };
  const std::string long_title(200, 'a');
  // The 80-character row has 40 one-byte and 45 two-byte characters; 40 of each are kept, which is
  // 120 bytes, so no character is split. In the row before it, the cut at 80 leaves one blank at
  // the end, which is trimmed after the cut. The C1 literal is written in two pieces because "B"
  // would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"plain title, local minute", "News at Nine", "News at Nine 2024-03-01 00-59.mkv"},
      {"forbidden characters become blanks", "a<b>c:d\"e/f\\g|h?i*j.k", "a b c d e f g h i j k 2024-03-01 00-59.mkv"},
      {"control characters become blanks, ends trimmed", "\t\x01Sport\x7f \n", "Sport 2024-03-01 00-59.mkv"},
      {"C1 control characters", "A\xC2\x85" "B", "A B 2024-03-01 00-59.mkv"},
      {"only forbidden characters and blanks", " ./\\: ", "Recording 2024-03-01 00-59.mkv"},
      {"empty title", "", "Recording 2024-03-01 00-59.mkv"},
      {"long title keeps its first 80", long_title, std::string(80, 'a') + " 2024-03-01 00-59.mkv"},
      {"cut then trimmed again", std::string(79, 'b') + "  tail", std::string(79, 'b') + " 2024-03-01 00-59.mkv"},
      {"80 characters counted as characters, not bytes", std::string(40, 'x') + Repeat("\xC3\xA9", 45),
       std::string(40, 'x') + Repeat("\xC3\xA9", 40) + " 2024-03-01 00-59.mkv"},
  };
  for (const Case& c : cases) EXPECT_EQ(RecordingRules::FileName(c.title, kStart), c.expected) << c.name;
}

TEST(RecordingRules, NumberedNames) {
  // Numbers 0 and 1 both leave the name as it is; from 2 on, the number goes before the extension.
  EXPECT_EQ(RecordingRules::NumberedFileName("Show 2024-03-01 00-59.mkv", 0), "Show 2024-03-01 00-59.mkv");
  EXPECT_EQ(RecordingRules::NumberedFileName("Show 2024-03-01 00-59.mkv", 1), "Show 2024-03-01 00-59.mkv");
  EXPECT_EQ(RecordingRules::NumberedFileName("Show 2024-03-01 00-59.mkv", 2), "Show 2024-03-01 00-59 (2).mkv");
  EXPECT_EQ(RecordingRules::NumberedFileName("Show 2024-03-01 00-59.mkv", 99), "Show 2024-03-01 00-59 (99).mkv");
}

TEST(RecordingRules, StatesAndOffsets) {
  // "completed" needs both a non-zero first argument and a true second one.
  EXPECT_EQ(RecordingRules::FinalState(1, true), "completed");
  EXPECT_EQ(RecordingRules::FinalState(1, false), "failed");
  EXPECT_EQ(RecordingRules::FinalState(0, true), "failed");
  // Only the exact word "completed" with a size of zero is turned into "failed"; other states, and
  // other spellings, pass through unchanged.
  EXPECT_EQ(RecordingRules::StateOnDisk("completed", 0), "failed");
  EXPECT_EQ(RecordingRules::StateOnDisk("completed", 5), "completed");
  EXPECT_EQ(RecordingRules::StateOnDisk("recording", 0), "recording");
  EXPECT_EQ(RecordingRules::StateOnDisk("Completed", 0), "Completed");

  struct Case {
    int64_t requested, playable, expected;
  };
  // A request past the end goes back to three seconds before it: 90000 of 60000 gives 57000. For
  // 5000 of 2000 that would be negative, so the result is 0. With a playable length of 0 the
  // request is returned as it is.
  const Case cases[] = {{0, 60000, 0}, {-5, 60000, 0}, {5000, 0, 5000}, {5000, 2000, 0}, {90000, 60000, 57000},
                        {10000, 60000, 10000}};
  for (const Case& c : cases) {
    EXPECT_EQ(RecordingRules::PlaybackOffsetMs(c.requested, c.playable), c.expected) << c.requested << "/" << c.playable;
  }
}

TEST(RecordingRules, Retention) {
  data::RecordingLimits limits;
  limits.retention_days = 30;
  limits.max_total_bytes = 1000;
  const int64_t now = 1'700'000'000;
  const int64_t day = 86'400;
  struct Case {
    std::string name;
    std::vector<RecordingSummary> summaries;
    std::vector<int64_t> expected;
  };
  // In the size pass row the total is 1400 against a cap of 1000. Removing 4, 2 and 3 in turn
  // gives 1300, 1100 and 900, and there it stops, so 5 stays. In the row after it, 7 goes by age,
  // leaving 1600; 6 ended before 8, so it goes and 800 remains.
  const Case cases[] = {
      {"a running capture never expires, even alone over the cap",
       {{1, "recording", "recording", now - 400 * day, std::nullopt, 5000}},
       {}},
      {"time-shift ended exactly an hour ago expires, a second later does not",
       {{1, "timeshift", "completed", now - 7200, now - 3600, 10}, {2, "timeshift", "completed", now - 7200, now - 3599, 10}},
       {1}},
      {"age counts from the end, else from the start",
       {{1, "recording", "completed", now - 40 * day, now - 10 * day, 10},
        {2, "recording", "failed", now - 30 * day, std::nullopt, 10},
        {3, "recording", "completed", now - 30 * day + 1, std::nullopt, 10}},
       {2}},
      {"size pass: oldest first, stable for equal ages, running ones counted but kept",
       {{1, "recording", "recording", now - 100, std::nullopt, 800},
        {2, "recording", "completed", now - 500, now - 300, 200},
        {3, "recording", "completed", now - 500, now - 300, 200},
        {4, "recording", "completed", now - 900, now - 800, 100},
        {5, "recording", "completed", now - 100, now - 50, 100}},
       {4, 2, 3}},
      {"age-expired first in input order, then the size pass",
       {{7, "recording", "completed", now - 90 * day, now - 90 * day, 10},
        {8, "recording", "completed", now - 100, now - 90, 800},
        {6, "recording", "completed", now - 200, now - 190, 800}},
       {7, 6}},
      {"exactly at the cap keeps everything", {{1, "recording", "completed", now - 10, now - 5, 1000}}, {}},
  };
  // Compares the lists with their order, so a change in the order of removal fails too.
  for (const Case& c : cases) EXPECT_EQ(RecordingRules::Expired(c.summaries, now, limits), c.expected) << c.name;
}

TEST(ScheduleRules, RefusalsInTheirOrder) {
  const int64_t now = 1'700'000'000;
  struct Case {
    std::string name;
    int64_t starts_at, ends_at;
    std::optional<std::string_view> expected;
  };
  // The checks run in a fixed order: end not after start, already over, too long, too far ahead.
  // Ending exactly now counts as over. The "too long wins" row breaks both later limits, with
  // 100,000 seconds against 21,600 and a start beyond 14 days, and gets the earlier refusal.
  const Case cases[] = {
      {"empty window, also in the past", now - 100, now - 100, "recording.schedule.ends_before_start"},
      {"end before start", now + 100, now + 50, "recording.schedule.ends_before_start"},
      {"over", now - 100, now, "recording.schedule.already_over"},
      {"exactly 6 h passes", now + 10, now + 10 + 21'600, std::nullopt},
      {"a second over 6 h", now + 10, now + 10 + 21'601, "recording.schedule.too_long"},
      {"exactly 14 days ahead passes", now + 1'209'600, now + 1'209'700, std::nullopt},
      {"a second further", now + 1'209'601, now + 1'209'700, "recording.schedule.too_far_ahead"},
      {"too long wins over too far", now + 2'000'000, now + 2'100'000, "recording.schedule.too_long"},
      {"open window accepted", now - 100, now + 100, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ScheduleRules::Refuse(c.starts_at, c.ends_at, now), c.expected) << c.name;
}

TEST(ScheduleRules, PlannedLength) {
  const int64_t now = 1'700'000'000;
  // The length runs from the later of start and now to the end, plus two minutes: 600 s + 120 s is
  // 720,000 ms. Once the window is over, the first part is zero and the two minutes remain.
  EXPECT_EQ(ScheduleRules::PlannedLengthMs(now + 60, now + 660, now), 720'000);  // from the start
  EXPECT_EQ(ScheduleRules::PlannedLengthMs(now - 60, now + 600, now), 720'000);  // from now
  EXPECT_EQ(ScheduleRules::PlannedLengthMs(now - 600, now - 60, now), 120'000);  // over
}

TEST(RecordingLimits, DurationForComparesExactly) {
  const data::RecordingLimits limits;
  EXPECT_EQ(limits.DurationFor("timeshift"), std::chrono::hours(2));
  // The kind is compared with its case, so "Timeshift" gets the six hours of an ordinary recording
  // instead of two.
  EXPECT_EQ(limits.DurationFor("Timeshift"), std::chrono::hours(6));
  EXPECT_EQ(limits.DurationFor("recording"), std::chrono::hours(6));
}

}  // namespace
}  // namespace morvanta::library
