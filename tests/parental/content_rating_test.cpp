/*
 * Checks how a minimum age is read from rating texts, from free text and from JSON rows, and how
 * ages are compared with a limit. The table tests share one case type and one helper that turns an
 * integer into an optional age, and a failing row reports its name. Parse reads rating texts,
 * FromText looks for words only, and Required combines the members of a whole row.
 */
#include "parental/content_rating.h"

#include <gtest/gtest.h>

namespace morvanta::parental {
namespace {

// Stands for "no rating" in the tables. It must stay outside the real ages, because 0 is an age of
// its own: "0" and "0+" both expect it.
constexpr std::int32_t kNone = -1;

Age AgeOf(std::int32_t value) { return value == kNone ? Age{} : Age{value}; }

struct ParseCase {
  const char* name;
  // An absent text and an empty one are separate inputs, and both must end up unrated.
  std::optional<std::string_view> text;
  std::int32_t age;
};

TEST(ContentRatingTest, ParsesRatingTexts) {
  // A number of one or two digits above 21 ends the search, so "99 adult" stays unrated. A longer
  // number is passed over and the keywords decide, so "2019 horror" gives 16. Some words outrank
  // their own digits: "NC-17" gives 18, not 17.
  const ParseCase cases[] = {
      {"null", std::nullopt, kNone},
      {"empty", "", kNone},
      {"blanks", "   ", kNone},
      {"zero", "0", 0},
      {"zero plus", "0+", 0},
      {"word before digits", "NC-17", 18},
      {"tv14 any case", "Tv14", 13},
      {"pg-13 by its digits", "PG-13", 13},
      {"word with blanks", "  Genel ", 0},
      {"plus sign", "16+", 16},
      {"letters then digits", "R18", 18},
      {"tv-ma", "TV-MA", 18},
      {"highest number", "21", 21},
      {"above 21", "22", kNone},
      {"two digits too many", "99", kNone},
      {"three digits fall to keywords", "100", kNone},
      {"year without keyword", "2019", kNone},
      {"year with keyword", "2019 horror", 16},
      {"above 21 skips keywords", "99 adult", kNone},
      {"keyword", "Adults only", 18},
      {"horror keyword", "Horror", 16},
      {"xxx word", "XXX", 18},
      {"keyword with a capital dotted I", "EROTİK", 18},
      {"keyword with a capital dotted I after a number", "2019 GERİLİM", 16},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentRating::Parse(c.text), AgeOf(c.age)) << c.name;
}

// Names written in capitals with the Turkish dotted I (or in small letters with the dotless i)
// are folded as category names are before any keyword is looked for.
TEST(ContentRatingTest, KeywordsMatchWhateverTheTurkishIIsWritten) {
  const ParseCase cases[] = {
      {"erotik in capitals", "EROTİK", 18},
      {"erotik in a longer name", "TR: EROTİK FİLMLER", 18},
      {"gerilim in capitals", "GERİLİM", 16},
      {"gerilim with dotless i", "gerılım", 16},
      {"thriller in capitals", "THRİLLER", 16},
      {"yetiskin written in ascii capitals with dotted I", "YETİSKİN", 18},
      {"a name without keyword stays unrated", "ÇİZGİ FİLM", kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentRating::FromText(c.text), AgeOf(c.age)) << c.name;
  EXPECT_EQ(ContentRating::Required(Json{{"genre", "KORKU, GERİLİM"}}), Age{16});
}

TEST(ContentRatingTest, RatesFreeTextByAdultWordsThenKeywordsInOrder) {
  // The same "16" that Parse reads as an age means nothing here. When words of two ages meet, the
  // higher counts: "Erotik Thriller" gives 18.
  const ParseCase cases[] = {
      {"null", std::nullopt, kNone},
      {"korku", "Korku", 16},
      {"gerilim", "GERILIM filmleri", 16},
      {"18 keyword wins over 16", "Erotik Thriller", 18},
      {"adult category word", "For Adults", 18},
      {"turkish adult word", "YETİŞKİN", 18},
      {"family", "Family", kNone},
      {"digits are no rating here", "16", kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentRating::FromText(c.text), AgeOf(c.age)) << c.name;
}

TEST(ContentRatingTest, RequiredTakesTheHighestOfTheRatedMembers) {
  using Json = parental::Json;
  // The rating says 12 and the genre says 16, so the row needs 16.
  EXPECT_EQ(ContentRating::Required(Json{{"age_rating", "12"}, {"genre", "Horror"}}), Age{16});
  EXPECT_EQ(ContentRating::Required(Json{{"age", 7}}), Age{7});
  EXPECT_EQ(ContentRating::Required(Json{{"age", 16.0}}), Age{16});
  EXPECT_EQ(ContentRating::Required(Json{{"age_rating", "\"16\""}}), Age{16});
  EXPECT_EQ(ContentRating::Required(Json::object()), Age{});
  EXPECT_EQ(ContentRating::Required(Json{{"name", "Cartoon"}, {"title", nullptr}, {"age", nullptr}}), Age{});
  // The 16 can only come from "title", so a "name" without keywords must not end the search.
  EXPECT_EQ(ContentRating::Required(Json{{"name", "Late"}, {"title", "Slasher night"}, {"age_rating", "PG"}}), Age{16});
}

TEST(ContentRatingTest, AllowsHigherAndText) {
  // The limit comes first and the content's age second. Unrated content passes, and an age equal
  // to the limit still passes.
  EXPECT_TRUE(ContentRating::Allows(13, std::nullopt));
  EXPECT_TRUE(ContentRating::Allows(13, 13));
  EXPECT_FALSE(ContentRating::Allows(13, 16));
  EXPECT_TRUE(ContentRating::Allows(0, 0));
  EXPECT_EQ(ContentRating::Higher(std::nullopt, std::nullopt), Age{});
  EXPECT_EQ(ContentRating::Higher(7, std::nullopt), Age{7});
  EXPECT_EQ(ContentRating::Higher(16, 13), Age{16});

  // A null pointer and a JSON null both give no text, while a number is written out as text.
  const Json number = 16, text = "PG", null = nullptr, quoted = "\"x\"";
  EXPECT_EQ(ContentRating::Text(&number), "16");
  EXPECT_EQ(ContentRating::Text(&text), "PG");
  EXPECT_EQ(ContentRating::Text(&null), std::nullopt);
  EXPECT_EQ(ContentRating::Text(nullptr), std::nullopt);
  EXPECT_EQ(ContentRating::Text(&quoted), "\"x\"");  // a string's own text is kept whole
}

}  // namespace
}  // namespace morvanta::parental
