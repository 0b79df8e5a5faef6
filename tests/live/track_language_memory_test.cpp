/*
 * Checks that track choices are counted per profile and kind, and read back as a ranking with a
 * language code for each tag. Remember adds or raises a row in the database and Choices reads the
 * rows back, so the tests look at both the returned list and the table. The clock supplies the
 * time that settles ties.
 */
#include "live/track_language_memory.h"

#include "live_test_support.h"

namespace morvanta::live {
namespace {

using std::chrono::milliseconds;

class TrackLanguageMemoryTest : public LiveDatabaseTest {
 protected:
  host::ManualClock clock_;
  TrackLanguageMemory memory_{db_, clock_};
};

TEST_F(TrackLanguageMemoryTest, CountsChoicesWithOneUpsert) {
  const int64_t profile = AddProfile("Ada");
  memory_.Remember(profile, "subtitle", " English (Forced) ", {});
  clock_.Advance(milliseconds(5000));
  // Tags are trimmed and lower-cased before they are stored, so this raises the first row to 2 and
  // moves its chosen_at to the later time.
  memory_.Remember(profile, "subtitle", "ENGLISH (forced)", {});
  memory_.Remember(profile, "subtitle", "fre", {});
  memory_.Remember(profile, "audio", "Türkçe", {});

  EXPECT_EQ(memory_.Choices(profile, "subtitle", {}),
            (std::vector<LanguageChoice>{{"english (forced)", "en", 2}, {"fre", "fr", 1}}));
  EXPECT_EQ(memory_.Choices(profile, "audio", {}), (std::vector<LanguageChoice>{{"türkçe", "tr", 1}}));
  const auto row = db_.QuerySingle(
      "SELECT chosen_at FROM track_language_choices WHERE profile_id = @p0 AND tag = 'english (forced)'", {profile});
  EXPECT_EQ(row.value()["chosen_at"].get<int64_t>(), clock_.UnixSeconds());
}

TEST_F(TrackLanguageMemoryTest, EqualCountsMostRecentFirst) {
  const int64_t profile = AddProfile("Bo");
  memory_.Remember(profile, "audio", "deu", {});
  // Times are stored in whole seconds, so the clock must move by at least one for the order to be
  // certain.
  clock_.Advance(milliseconds(2000));
  memory_.Remember(profile, "audio", "xx-unknown", {});
  EXPECT_EQ(memory_.Choices(profile, "audio", {}),
            (std::vector<LanguageChoice>{{"xx-unknown", "xx", 1}, {"deu", "de", 1}}));
}

TEST_F(TrackLanguageMemoryTest, RefusedChoicesWriteNothing) {
  const int64_t profile = AddProfile("Cy");
  struct Case {
    int64_t profile;
    std::string_view kind;
    std::string_view tag;
  };
  // Kinds are matched with their case, so "Audio" is refused. A blank tag, an id of 0 or below and
  // a profile that does not exist are ignored without an exception.
  const Case kCases[] = {{profile, "Audio", "eng"}, {profile, "video", "eng"}, {profile, "audio", "  "},
                         {0, "audio", "eng"},       {-4, "audio", "eng"},   {profile + 1000, "audio", "eng"}};
  for (const auto& c : kCases) memory_.Remember(c.profile, c.kind, c.tag, {});
  EXPECT_EQ(db_.Query("SELECT * FROM track_language_choices").size(), 0u);
  EXPECT_TRUE(memory_.Choices(0, "audio", {}).empty());
  EXPECT_TRUE(memory_.Choices(profile, "subtitle", {}).empty());
}

TEST_F(TrackLanguageMemoryTest, ChoicesGoWithTheProfile) {
  const int64_t profile = AddProfile("Di");
  memory_.Remember(profile, "audio", "eng", {});
  db_.Execute("DELETE FROM profiles WHERE id = @p0", {profile});
  EXPECT_TRUE(memory_.Choices(profile, "audio", {}).empty());
}

}  // namespace
}  // namespace morvanta::live
