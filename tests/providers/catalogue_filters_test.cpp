/*
 * Pins the text rules of CatalogueFilters without a database: case folding, adult category names,
 * yes values, title keys and the exact SQL fragments. Absent input is passed as an empty optional
 * and has a defined result. The fragments are compared character by character, so a change in
 * spacing or placeholder order fails here even where the query would mean the same.
 */
#include "providers/catalogue_filters.h"

#include <gtest/gtest.h>

namespace morvanta::providers {
namespace {

// The second input also ends in the Kelvin sign, which folds to a plain k.
TEST(CatalogueFilters, FoldedMapsBothTurkishIsToPlainI) {
  EXPECT_EQ(CatalogueFilters::Folded("YET\xC4\xB0\xC5\x9EK\xC4\xB0N"), "yeti\xC5\x9Fkin");
  EXPECT_EQ(CatalogueFilters::Folded("D\xC4\xB1z\xC4\xB1 \xE2\x84\xAA"), "dizi k");
}

// The word adult alone is not enough: "Adults Only" fails while "FOR ADULTS" passes. Spaces are
// not collapsed, so the double space in "For  Adult" prevents a match.
TEST(CatalogueFilters, AdultCategoriesByFoldedContainment) {
  struct Case {
    std::optional<std::string_view> name;
    bool adult;
  };
  const Case cases[] = {
      {"XXX Movies", true},
      {"ADULT 18+", true},
      {"YET\xC4\xB0\xC5\x9EK\xC4\xB0N Filmler", true},  // capital dotted İ
      {"yet\xC4\xB1\xC5\x9Fkin", true},                  // dotless ı
      {"Mature Drama", true},                           // no word boundaries
      {"FOR ADULTS", true},
      {"Pornography", true},
      {"Adults Only", false},
      {"For  Adult", false},
      {"Kids", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(CatalogueFilters::IsAdultCategory(c.name), c.adult) << c.name.value_or("(none)");
}

// Case is ignored but the whole value must match: surrounding spaces are not trimmed, and "01" is
// not read as the number 1.
TEST(CatalogueFilters, FlagReadsYesValuesOnly) {
  struct Case {
    std::optional<std::string_view> value;
    bool set;
  };
  const Case cases[] = {{"1", true},      {"true", true},  {"TRUE", true},  {"Yes", true},  {"ON", true},
                        {"0", false},     {"false", false}, {"no", false},  {"y", false},   {"true ", false},
                        {" 1", false},    {"", false},      {"01", false},  {std::nullopt, false}};
  for (const auto& c : cases) EXPECT_EQ(CatalogueFilters::Flag(c.value), c.set) << c.value.value_or("(none)");
}

TEST(CatalogueFilters, HasEpgClauseLooksUpBothGuideKeys) {
  EXPECT_EQ(CatalogueFilters::HasEpgClause("c"),
            " AND EXISTS (SELECT 1 FROM epg_programmes p WHERE p.channel_id IN (c.epg_channel_id, "
            "'xtream:' || c.server_id || ':' || c.stream_id))");
  // The alias becomes part of the SQL text, where it cannot be bound, so anything other than a
  // plain identifier throws.
  for (std::string_view bad : {"", "c; DROP TABLE x", "c.x", "1c"})
    EXPECT_THROW(CatalogueFilters::HasEpgClause(bad), std::invalid_argument) << bad;
}

// Markers are removed repeatedly from the end, so a year followed by a resolution both go, while
// HDR at the start of a title stays. Dashes are trimmed at the ends but kept inside. A title made
// of markers alone gives the same empty key as a missing one.
TEST(CatalogueFilters, TitleKeyDropsMarkersAndCase) {
  struct Case {
    std::optional<std::string_view> title;
    std::string_view key;
  };
  const Case cases[] = {
      {"Dune (2021)", "dune"},
      {"Dune 1080p", "dune"},
      {"Dune (2021) 1080p", "dune"},
      {"  The   Matrix [Remastered] BluRay REMUX ", "the matrix"},
      {"\xE2\x80\x94 Dune - Part Two \xE2\x80\x93", "dune - part two"},
      {"Film Altyaz\xC4\xB1l\xC4\xB1", "film"},
      {"[4K] (2020) 1080p", ""},
      {"HDR Story", "hdr story"},
      {"\xC3\x87ILGIN", "\xC3\xA7ilgin"},
      {"", ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CatalogueFilters::TitleKey(c.title), c.key) << c.title.value_or("(none)");
}

TEST(CatalogueFilters, AdultExclusionNamesContinueTheCallersNumbering) {
  EXPECT_EQ(CatalogueFilters::AdultExclusionText({}, "vod", "category_id", "stream_id", 3), "");
  // With 3 values already bound, the ids take @p3 and @p4 and the server id @p5. The subquery
  // reuses the id placeholders, so three values are added, not five.
  EXPECT_EQ(CatalogueFilters::AdultExclusionText({"7", "9"}, "vod", "category_id", "stream_id", 3),
            " AND (category_id IS NULL OR category_id NOT IN (@p3,@p4)) AND stream_id NOT IN "
            "(SELECT content_id FROM content_categories WHERE server_id=@p5 AND content_type='vod' "
            "AND cat_id IN (@p3,@p4))");
  EXPECT_EQ(CatalogueFilters::AdultExclusionText({"x"}, "live", "c.category_id", "c.stream_id", 0),
            " AND (c.category_id IS NULL OR c.category_id NOT IN (@p0)) AND c.stream_id NOT IN "
            "(SELECT content_id FROM content_categories WHERE server_id=@p1 AND content_type='live' "
            "AND cat_id IN (@p0))");
  // The type and the column names are written into the text, so an unknown type or a column that
  // is more than a name is refused.
  EXPECT_THROW(CatalogueFilters::AdultExclusionText({"x"}, "movie", "category_id", "stream_id", 0), std::invalid_argument);
  EXPECT_THROW(CatalogueFilters::AdultExclusionText({"x"}, "vod", "category_id) OR (1", "stream_id", 0),
               std::invalid_argument);
}

}  // namespace
}  // namespace morvanta::providers
