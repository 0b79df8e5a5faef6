/*
 * Drives the report store through a clock that the tests move by hand, so a report's age can be
 * compared to the millisecond. Begin, Note and Finish write under an id, and Read gives back the
 * note, the age and whether the opening is finished, or nothing for an id it doesn't hold. The
 * fixture builds a new clock and store for each test, so no test sees another's reports.
 */
#include "media/opening_reports.h"

#include <gtest/gtest.h>

namespace morvanta::media {
namespace {

using std::chrono::milliseconds;

class OpeningReportsTest : public ::testing::Test {
 protected:
  host::ManualClock clock_;
  // Members are built in the order they are declared, so clock_ has to stay above the store that
  // is given it.
  OpeningReports reports_{clock_};
};

TEST_F(OpeningReportsTest, BeginNoteFinishAndRead) {
  reports_.Begin("open-1");
  EXPECT_EQ(reports_.Read("open-1"), (OpeningReport{"opening.note.reaching_provider", 0, false}));
  clock_.Advance(milliseconds(1200));
  reports_.Note("open-1", "opening.note.no_answer_yet");
  reports_.Note("open-1", "");  // ignored
  EXPECT_EQ(reports_.Read("open-1"), (OpeningReport{"opening.note.no_answer_yet", 1200, false}));
  clock_.Advance(milliseconds(300));
  reports_.Finish("open-1");
  reports_.Note("open-1", "opening.note.another_way_in");  // a finished report keeps its note
  // The age runs from Begin, not from the last note: 1200 + 300 = 1500 ms.
  EXPECT_EQ(reports_.Read("open-1"), (OpeningReport{"opening.note.arranging_picture", 1500, true}));
  EXPECT_EQ(reports_.Read("open-2"), std::nullopt);
}

TEST_F(OpeningReportsTest, IdsAreTrimmedAndBounded) {
  const std::string longest(64, 'a');
  const std::string too_long(65, 'a');
  // 65 characters is one over the limit, and the blank id is empty once trimmed. Such an id must
  // leave no report behind, whichever call brings it.
  for (const std::string& id : {too_long, std::string(" \t "), std::string()}) {
    reports_.Begin(id);
    reports_.Note(id, "opening.note.no_answer_yet");
    reports_.Finish(id);
    EXPECT_EQ(reports_.Read(id), std::nullopt) << "[" << id << "]";
  }
  reports_.Begin(longest);
  EXPECT_TRUE(reports_.Read(longest).has_value());
  // 64 characters of two bytes each are still 64 characters.
  std::string wide;
  // Each pass adds one two-byte UTF-8 character, so the id ends up 128 bytes long and would fail a
  // limit counted in bytes.
  for (int i = 0; i < 64; ++i) wide += "\xC3\xA9";
  reports_.Begin(wide);
  EXPECT_TRUE(reports_.Read(wide).has_value());

  reports_.Begin("  abc \n");
  EXPECT_TRUE(reports_.Read("abc").has_value());
  EXPECT_EQ(reports_.Read("ABC"), std::nullopt);  // compared exactly
}

TEST_F(OpeningReportsTest, ExpiryIsInclusiveOf300Seconds) {
  reports_.Begin("x");
  clock_.Advance(milliseconds(300'000));
  EXPECT_EQ(reports_.Read("x"), (OpeningReport{"opening.note.reaching_provider", 300'000, false}));
  clock_.Advance(milliseconds(1));
  EXPECT_EQ(reports_.Read("x"), std::nullopt);
  // This puts the clock back to the moment of Begin, where a report that was merely filtered out
  // by its age would show up again.
  clock_.Advance(milliseconds(-300'001));  // removed, not merely hidden
  EXPECT_EQ(reports_.Read("x"), std::nullopt);
}

TEST_F(OpeningReportsTest, NoteAndFinishOfUnknownIdsStartThen) {
  reports_.Begin("a");
  clock_.Advance(milliseconds(5000));
  reports_.Note("b", "opening.note.another_way_in");
  reports_.Finish("c");
  clock_.Advance(milliseconds(700));
  // Both reports began at 5000 ms, when the unknown ids were first used, and are read at 5700 ms.
  EXPECT_EQ(reports_.Read("b"), (OpeningReport{"opening.note.another_way_in", 700, false}));
  EXPECT_EQ(reports_.Read("c"), (OpeningReport{"opening.note.arranging_picture", 700, true}));
  // Finish again refreshes only the time of the note.
  reports_.Finish("c");
  EXPECT_EQ(reports_.Read("c"), (OpeningReport{"opening.note.arranging_picture", 700, true}));
}

TEST_F(OpeningReportsTest, CleaningKeepsThe32Newest) {
  for (int i = 0; i < 32; ++i) {
    reports_.Begin("r" + std::to_string(i));
    clock_.Advance(milliseconds(10));
  }
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(reports_.Read("r" + std::to_string(i)).has_value()) << i;
  // The 10 ms steps gave each report its own start time, so r0 is clearly the oldest and has to
  // make room for the 33rd.
  reports_.Begin("r32");
  EXPECT_EQ(reports_.Read("r0"), std::nullopt);
  for (int i = 1; i <= 32; ++i) EXPECT_TRUE(reports_.Read("r" + std::to_string(i)).has_value()) << i;
  // Notes of unknown ids add reports without cleaning.
  for (int i = 0; i < 5; ++i) reports_.Note("n" + std::to_string(i), "opening.note.no_answer_yet");
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(reports_.Read("n" + std::to_string(i)).has_value()) << i;
  // A Begin long after drops everything expired.
  clock_.Advance(milliseconds(400'000));
  reports_.Begin("late");
  EXPECT_TRUE(reports_.Read("late").has_value());
}

}  // namespace
}  // namespace morvanta::media
