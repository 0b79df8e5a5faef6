/*
 * Checks how a live session's polls become a verdict on whether its line keeps up, and how a
 * smaller version of a channel or film is found. LineHealthWatch collects samples per session id
 * and judges production against elapsed time once there are enough of them over a long enough
 * span. Times are passed in as arguments, so nothing here sleeps. The SmallerVersions tests go
 * from the pure helpers to Find, which runs on a real database.
 */
#include "live/line_health.h"

#include <gtest/gtest.h>

#include "live/live_test_support.h"

namespace morvanta::live {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const Clock::time_point kStart = Clock::time_point{} + 1'700'000'000s;

// The second argument is the session's running total, not the amount since the last poll.
SessionBuffer Running(const std::string& id, int64_t produced_total_ms) {
  SessionBuffer status;
  status.found = true;
  status.session_id = id;
  status.running = true;
  status.produced_total_ms = produced_total_ms;
  return status;
}

// Six polls, 6 s apart (30 s span), the session producing `per_poll_ms` each time.
LineVerdict PollSixTimes(LineHealthWatch& watch, const std::string& id, int64_t per_poll_ms) {
  LineVerdict verdict = LineVerdict::Unknown;
  // The first poll is the baseline, so six polls make five steps: at 4000 ms each, 20,000 ms are
  // produced over 5 × 6 = 30 s.
  for (int i = 0; i < 6; ++i) verdict = watch.Watch(Running(id, i * per_poll_ms), kStart + i * 6s);
  return verdict;
}

TEST(LineHealth, VerdictThresholds) {
  LineHealthWatch watch;
  EXPECT_EQ(PollSixTimes(watch, "slow", 4000), LineVerdict::FallingBehind);  // 20 s in 30 s
  // The ratios are 20/30 ≈ 0.67 and 24/30 = 0.8, so the limit lies above the first and no higher
  // than the second. Both sessions use the same times in one watch, which works because samples
  // are kept per id.
  EXPECT_EQ(PollSixTimes(watch, "even", 4800), LineVerdict::KeepingUp);      // 24 s in 30 s: not below
  // Five polls are too few however far apart (within the window); the sixth decides.
  LineHealthWatch fresh;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fresh.Watch(Running("a", i * 8000), kStart + i * 8s), LineVerdict::Unknown);
  EXPECT_EQ(fresh.Watch(Running("a", 5 * 8000), kStart + 40s), LineVerdict::KeepingUp);
  // Six polls within 29 s are too short a span.
  LineHealthWatch quick;
  LineVerdict verdict = LineVerdict::Unknown;
  // The span is 5 × 5.8 = 29 s. Nothing is produced, so a verdict given too early would show up as
  // FallingBehind.
  for (int i = 0; i < 6; ++i) verdict = quick.Watch(Running("b", 0), kStart + i * 5800ms);
  EXPECT_EQ(verdict, LineVerdict::Unknown);
}

TEST(LineHealth, PauseStartsOverAndIdleSessionsArePruned) {
  LineHealthWatch watch;
  ASSERT_EQ(PollSixTimes(watch, "s", 0), LineVerdict::FallingBehind);
  auto paused = Running("s", 0);
  paused.paused = true;
  EXPECT_EQ(watch.Watch(paused, kStart + 31s), LineVerdict::Unknown);
  // After the pause five new samples are not enough, even over a long span.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(watch.Watch(Running("s", 0), kStart + 40s + i * 8s), LineVerdict::Unknown);
  // The sixth sample since the pause, 40 s after the first of them, allows a verdict again.
  EXPECT_EQ(watch.Watch(Running("s", 0), kStart + 80s), LineVerdict::FallingBehind);

  // A session silent for 6 min loses its samples on some other session's poll.
  watch.Watch(Running("other", 0), kStart + 80s + 6min);
  // By the rule Trim shows below, one sample from before the window would be kept. That one and
  // these five would make six and give a verdict, so Unknown proves the old samples are gone.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(watch.Watch(Running("s", 0), kStart + 80s + 6min + i * 8s), LineVerdict::Unknown) << i;
  EXPECT_EQ(watch.Watch(SessionBuffer::None(), kStart), LineVerdict::Unknown);
}

TEST(LineHealth, TrimKeepsTheWindowAndOneBefore) {
  std::vector<LineSample> samples;
  for (int i = 0; i <= 10; ++i) samples.push_back({i * 1000, kStart + i * 10s});
  LineHealth::Trim(samples, kStart + 100s);
  // Samples at 60…100 s are within 45 s of "now"; the one at 50 s stays as the one just before.
  ASSERT_EQ(samples.size(), 6u);
  // With the extra sample the span is 100 − 50 = 50 s; the window alone would leave 40 s, less
  // than its own 45 s.
  EXPECT_EQ(samples.front().at, kStart + 50s);
  // All 300 samples lie at "now", so age removes none and the cap of 240 is what cuts the list.
  std::vector<LineSample> many(300, LineSample{0, kStart});
  LineHealth::Trim(many, kStart);
  EXPECT_EQ(many.size(), 240u);
}

TEST(LineHealth, SegmentNumbers) {
  std::vector<std::string> names;
  // Pads the number to five digits: 7 becomes 00007 and 41 becomes 00041.
  for (int i = 0; i <= 41; ++i) names.push_back("/tmp/x/seg" + std::string(i < 10 ? "0000" : "000") + std::to_string(i) + ".ts");
  EXPECT_EQ(LineHealth::SegmentsWritten(names), 42);
  EXPECT_EQ(LineHealth::SegmentsWritten({"stream.m3u8", "init.mp4x"}), 0);
  EXPECT_EQ(LineHealth::SegmentsWritten({}), 0);
  // The last group of digits counts, not the 0 in the middle.
  EXPECT_EQ(LineHealth::SequenceOf("seg_0_00007.m4s"), 7);
  // Eleven digits exceed a 32-bit integer; the answer is -1, not a wrapped number.
  EXPECT_EQ(LineHealth::SequenceOf("seg99999999999.ts"), -1);
}

TEST(SmallerVersions, PrefixEscapesLikeCharacters) {
  EXPECT_EQ(SmallerVersions::Prefix("Sport 1"), "Sport 1%");
  // The backslash is doubled too, and the final % stays bare as the wildcard. SQLite has no
  // default escape character, so a LIKE using this pattern must name the backslash in its ESCAPE
  // clause.
  EXPECT_EQ(SmallerVersions::Prefix(R"(50%_a\b)"), R"(50\%\_a\\b%)");
}

TEST(SmallerVersions, ChooseTakesTheNextLowerQuality) {
  // Row 2 matches despite its lower-case name, row 3 has another base name, and row 4 ties with
  // row 2 but comes later. The empty quality is filled in on the offer.
  const std::vector<SmallerVersion> candidates = {
      {1, "Sport 1 SD", ""}, {2, "sport 1 HD", ""}, {3, "Sport 10 HD", ""}, {4, "Sport 1 HD", ""}};
  const auto offer = SmallerVersions::Choose({"Sport 1", "FHD"}, candidates);
  ASSERT_TRUE(offer);
  EXPECT_EQ(*offer, (SmallerVersion{2, "sport 1 HD", "HD"}));  // first in row order at that quality
  EXPECT_FALSE(SmallerVersions::Choose({"Sport 1", "SD"}, candidates));
  EXPECT_FALSE(SmallerVersions::Choose({"Sport 1", std::nullopt}, candidates));
  // The keys are not in alphabetical order, so the JSON type has to preserve insertion order.
  EXPECT_EQ(SmallerVersions::Describe(*offer).dump(), R"({"stream_id":2,"name":"sport 1 HD","quality":"HD"})");
}

class SmallerVersionsDatabase : public LiveDatabaseTest {
 protected:
  void SetUp() override {
    db_.Execute("INSERT INTO servers(id, name, server_url) VALUES (1, 's', 'http://x')");
  }
  void Channel(int64_t id, std::string_view name) {
    db_.Execute("INSERT INTO channels(stream_id, server_id, name) VALUES(@p0, 1, @p1)", {id, name});
  }
  void Film(int64_t id, std::string_view name) {
    db_.Execute("INSERT INTO movies(stream_id, server_id, name) VALUES(@p0, 1, @p1)", {id, name});
  }
};

TEST_F(SmallerVersionsDatabase, FindsOffersOfTheSameTable) {
  Channel(10, "Sport 1 FHD");
  Channel(11, "Sport 1 HD");
  Channel(12, "Sport 1 SD");
  // Id 10 is also a channel, so the two lookups below differ just in the flag that selects the
  // table.
  Film(10, "Film X 4K");
  Film(20, "Film X SD");
  const auto live = SmallerVersions::Find(db_, 1, 10, true, {});
  ASSERT_TRUE(live);
  EXPECT_EQ(live->stream_id, 11);
  EXPECT_EQ(live->quality, "HD");
  const auto film = SmallerVersions::Find(db_, 1, 10, false, {});
  ASSERT_TRUE(film);
  EXPECT_EQ(film->stream_id, 20);
  EXPECT_FALSE(SmallerVersions::Find(db_, 1, 12, true, {}));   // already SD
  EXPECT_FALSE(SmallerVersions::Find(db_, 1, 999, true, {}));  // unknown
  EXPECT_FALSE(SmallerVersions::Find(db_, 0, 10, true, {}));
}

TEST_F(SmallerVersionsDatabase, LikeCharactersInTheBaseNameMatchLiterally) {
  Film(1, "100% Action FHD");
  Film(2, "100x Action HD");      // "%" must not match "x"
  Film(3, "100% Action SD");
  // HD would be preferred to SD, so an unescaped "%" would offer film 2 here.
  const auto offer = SmallerVersions::Find(db_, 1, 1, false, {});
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->stream_id, 3);
  Film(4, "A_B FHD");
  Film(5, "AxB HD");
  EXPECT_FALSE(SmallerVersions::Find(db_, 1, 4, false, {}));
}

}  // namespace
}  // namespace morvanta::live
