/*
 * Splits channel names into a base name and a quality label, and gathers rows that share a base
 * name. Split works on one name, Fill writes its result into JSON rows, and Group reads those
 * members to build one row per channel, with its variants ordered by Rank. Group does not split
 * names itself, so rows need Fill first. The JSON type keeps member order, which lets the tests
 * compare dumped text exactly.
 */
#include "providers/quality_groups.h"

#include <gtest/gtest.h>

namespace morvanta::providers {
namespace {

using Json = nlohmann::ordered_json;

TEST(QualityGroups, SplitsNamesIntoBaseNameAndQuality) {
  struct Case {
    std::string_view name, base;
    std::optional<std::string> quality;
  };
  // Trailing tag words come off from the right, and the last one gives the label: "uhd 1080p" is
  // FHD, "raw low" is SD. The first word is never taken, so "HD" alone stays a name without a
  // quality and "4K UHD" keeps "4K" as its base. If only a bar would be left, as in "| HD", the
  // base is the whole name while the label still stands.
  const Case cases[] = {
      {"News One HD", "News One", "HD"},
      {"News One (HD)", "News One", "HD"},
      {"News \xE1\xB4\xB4\xE1\xB4\xB0", "News", "HD"},        // ᴴᴰ
      {"News \xCA\xB0\xE1\xB5\x88", "News", "HD"},            // ʰᵈ
      {"News \xC2\xB9\xE2\x81\xB0\xE2\x81\xB8\xE2\x81\xB0\xE1\xB5\x96", "News", "FHD"},  // ¹⁰⁸⁰ᵖ
      {"Sport Max 4K UHD", "Sport Max", "4K"},
      {"Sport Max UHD 4K", "Sport Max", "4K"},
      {"Sport Max uhd 1080p", "Sport Max", "FHD"},
      {"Music One Avrupa", "Music One", "Avrupa"},
      {"Music One EUROPE", "Music One", "Avrupa"},
      {"Music One HD \xC2\xB0", "Music One", "2. kopya"},
      {"Music One RAW", "Music One", "RAW"},
      {"TR: Music One FHD", "TR| Music One", "FHD"},
      {"UK|News One", "UK| News One", std::nullopt},
      {"HD", "HD", std::nullopt},
      {"4K UHD", "4K", "4K"},
      {"| HD", "| HD", "HD"},
      {"", "", std::nullopt},
      {" \t\xC2\xA0 ", "", std::nullopt},
      {"  News\t\tOne   hd  ", "News One", "HD"},
      {"News One \xE2\x80\x94 hdtv", "News One", "HD"},      // a lone dash strips to nothing
      {"News 4\xE2\x84\xAA", "News", "4K"},                  // the Kelvin sign folds to k
      {"News 1080\xC4\xB1", "News 1080\xC4\xB1", std::nullopt},  // the dotless ı is no i
      {"News 1080\xC4\xB0", "News 1080\xC4\xB0", std::nullopt},  // nor is the dotted İ
      {"News HD Extra", "News HD Extra", std::nullopt},     // only trailing words count
      {"(News) [HD]", "News", "HD"},
      {"News Low raw", "News", "RAW"},
      {"News raw low", "News", "SD"},
      {"News raw europe", "News", "Avrupa"},                 // tags come off one word at a time
  };
  for (const auto& c : cases) {
    const ChannelName expected{std::string(c.base), c.quality};
    EXPECT_EQ(QualityGroups::Split(c.name), expected) << c.name;
  }
  // No name at all gives a default ChannelName: an empty base and no quality.
  EXPECT_EQ(QualityGroups::Split(std::nullopt), ChannelName{});
}

TEST(QualityGroups, NormaliseMapsSuperscriptsAndCollapsesWhiteSpace) {
  // Runs of white space shrink to one blank, including the ideographic space and the line break,
  // and the ends are trimmed.
  EXPECT_EQ(QualityGroups::Normalise("  News\xE3\x80\x80\n \xE1\xB4\xB4\xE1\xB4\xB0 "), "News HD");
  EXPECT_EQ(QualityGroups::Normalise("\xE1\xB6\xA0\xCB\xA2\xE1\xB5\x8F"), "FSK");
  EXPECT_EQ(QualityGroups::Normalise(std::nullopt), "");
  // Ordinary accented letters pass unchanged; a byte that is not UTF-8 becomes U+FFFD.
  EXPECT_EQ(QualityGroups::Normalise("caf\xC3\xA9 \xFF"), "caf\xC3\xA9 \xEF\xBF\xBD");
}

TEST(QualityGroups, RankFollowsTheQualityOrderExactly) {
  struct Case {
    std::optional<std::string_view> label;
    int rank;
  };
  // The comparison is exact, so "hd" falls to 4 together with RAW, unknown labels and no label.
  const Case cases[] = {{"4K", 0}, {"FHD", 1}, {"HD", 2}, {"SD", 3}, {"hd", 4}, {"RAW", 4}, {std::nullopt, 4}, {"", 4}};
  for (const auto& c : cases) EXPECT_EQ(QualityGroups::Rank(c.label), c.rank) << c.label.value_or("(none)");
}

TEST(QualityGroups, FillReplacesMembersInPlaceAndAppendsMissingOnes) {
  Json rows = Json::parse(R"([
    {"stream_id": 1, "name": "TR: News HD", "quality": "x", "num": 3, "base_name": "old"},
    {"stream_id": 2, "name": 42},
    "not a row",
    {"stream_id": 3}
  ])");
  QualityGroups::Fill(rows);
  // Members that exist keep their place: quality stays ahead of num although its value changes.
  // Missing ones are appended, base_name before quality, as the next row shows.
  EXPECT_EQ(rows[0].dump(), R"({"stream_id":1,"name":"TR: News HD","quality":"HD","num":3,"base_name":"TR| News"})");
  // A name that is not a string counts as no name, but the member itself is left as it is.
  EXPECT_EQ(rows[1].dump(), R"({"stream_id":2,"name":42,"base_name":"","quality":null})");
  EXPECT_EQ(rows[2], "not a row");
  EXPECT_EQ(rows[3].dump(), R"({"stream_id":3,"base_name":"","quality":null})");

  Json one = Json::parse(R"({"name": "Sport 4K"})");
  // A single row object is accepted as well as an array of rows.
  QualityGroups::Fill(one);
  EXPECT_EQ(one.dump(), R"({"name":"Sport 4K","base_name":"Sport","quality":"4K"})");
}

TEST(QualityGroups, GroupsByBaseNameBestQualityFirst) {
  const Json rows = Json::parse(R"([
    {"stream_id": 1, "name": "A SD", "base_name": "A", "quality": "SD"},
    {"stream_id": 2, "name": "A HD", "base_name": "A", "quality": "HD"},
    {"stream_id": 3, "name": "B", "base_name": "B", "quality": null},
    7,
    {"stream_id": 4, "name": "a 4K", "base_name": "a", "quality": "4K", "variants": "old"}
  ])");
  const Json before = rows;
  const auto groups = QualityGroups::Group(rows);
  ASSERT_EQ(groups.size(), 2u);
  // "A" and "a" fall into one group. Its members sort to 4K, HD, SD, and the best row, stream 4,
  // lends the group its own members, with the old "variants" value replaced. The number 7 among
  // the rows is passed over.
  EXPECT_EQ(groups[0].dump(),
            R"({"stream_id":4,"name":"a 4K","base_name":"a","quality":"4K","variants":[)"
            R"({"stream_id":4,"quality":"4K","name":"a 4K"},)"
            R"({"stream_id":2,"quality":"HD","name":"A HD"},)"
            R"({"stream_id":1,"quality":"SD","name":"A SD"}]})");
  EXPECT_EQ(groups[1].dump(),
            R"({"stream_id":3,"name":"B","base_name":"B","quality":null,"variants":[{"stream_id":3,"quality":null,"name":"B"}]})");
  EXPECT_EQ(rows, before);
}

TEST(QualityGroups, GroupKeepsInputOrderWithinARankAndFillsMissingMembers) {
  // All three spellings fold to one key, so case is ignored beyond ASCII too. RAW, no quality and
  // Avrupa all rank 4, which leaves the input order 1, 2, 3 to decide.
  const Json rows = Json::parse(R"([
    {"stream_id": 1, "base_name": "\u00c7ay", "quality": "RAW"},
    {"stream_id": 2, "base_name": "\u00e7AY"},
    {"name": "x", "base_name": 5},
    {"stream_id": 3, "base_name": "\u00c7AY", "quality": "Avrupa"},
    {"stream_id": 4}
  ])");
  const auto groups = QualityGroups::Group(rows);
  ASSERT_EQ(groups.size(), 2u);
  std::vector<Json> ids;
  for (const auto& v : groups[0]["variants"]) ids.push_back(v["stream_id"]);
  EXPECT_EQ(ids, (std::vector<Json>{1, 2, 3}));
  // Rows without a string base name share the empty key.
  EXPECT_EQ(groups[1]["variants"].dump(),
            R"([{"stream_id":null,"quality":null,"name":"x"},{"stream_id":4,"quality":null,"name":null}])");
  // Only an array has rows to group; an object gives an empty result.
  EXPECT_TRUE(QualityGroups::Group(Json::object()).empty());
}

TEST(QualityGroups, TextReadsOnlyJsonStrings) {
  const Json text = "News", number = 5;
  // Takes a pointer so that a missing member can be passed as null, which reads like a value of
  // the wrong type: no text.
  EXPECT_EQ(QualityGroups::Text(&text), "News");
  EXPECT_EQ(QualityGroups::Text(&number), std::nullopt);
  EXPECT_EQ(QualityGroups::Text(nullptr), std::nullopt);
}

}  // namespace
}  // namespace morvanta::providers
