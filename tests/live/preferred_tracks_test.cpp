/*
 * Checks how an audio and a subtitle track are picked from the languages chosen before. Labels are
 * reduced to language codes, choices with the same code are added up, and the tracks are searched
 * for the strongest group, with the profile's language as the fallback. The functions under test
 * are static and keep no state, so every case stands alone. Tracks and answers are JSON built by
 * the small helpers below; in an answer, null means nothing was chosen and -1 means subtitles or
 * audio are off.
 */
#include "live/preferred_tracks.h"

#include <gtest/gtest.h>

namespace morvanta::live {
namespace {

using Json = nlohmann::ordered_json;

TEST(PreferredTracksTest, Normalize) {
  struct Case {
    std::string_view label;
    std::optional<std::string_view> code;
  };
  // The label is read up to its first separator, so "eng;fre" gives "en" and "chi_sim" gives "zh",
  // while a label that opens with a bracket gives nothing. An unknown two-letter code is kept in
  // lower case, but an unknown three-letter one such as "xyz" is refused.
  constexpr Case kCases[] = {
      {"en-US", "en"},        {"ENG", "en"},          {"English (Forced)", "en"}, {"eng;fre", "en"},
      {"türkçe", "tr"},       {"TÜRKÇE", "tr"},       {"TURKCE", "tr"},           {"tr-TR", "tr"},
      {"nb", "no"},           {"  nor_x ", "no"},     {"ben", "bn"},              {"dod", "bn"},
      {"BN", "bn"},           {"gre", "el"},          {"xx", "xx"},               {"XX", "xx"},
      {"xyz", std::nullopt},  {"1a", std::nullopt},   {"(eng)", std::nullopt},    {"", std::nullopt},
      {"   ", std::nullopt},  {"e", std::nullopt},    {"[fr]", std::nullopt},     {"fr/en", "fr"},
      {"de,en", "de"},        {"es[latino]", "es"},   {"chi_sim", "zh"},          {"ıa", std::nullopt},
  };
  for (const auto& c : kCases) {
    const auto code = PreferredTracks::Normalize(c.label);
    if (c.code) {
      EXPECT_EQ(code, std::string(*c.code)) << c.label;
    } else {
      EXPECT_EQ(code, std::nullopt) << c.label;
    }
  }
}

TEST(PreferredTracksTest, LanguageTagsAndCanonical) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> canonical;
  };
  // A tag is two to eight letters, optionally followed by one hyphen and a second part of at least
  // two letters. Canonical only trims and lower-cases: "English" stays "english" and is not
  // shortened to "en".
  constexpr Case kCases[] = {
      {"en", "en"},          {" pt-BR ", "pt-br"},        {"English", "english"}, {"e", std::nullopt},
      {"en-us-x", std::nullopt}, {"en-", std::nullopt},   {"-en", std::nullopt},  {"abcdefgh", "abcdefgh"},
      {"abcdefghi", std::nullopt}, {"en_us", std::nullopt}, {"e1", std::nullopt},   {"", std::nullopt},
      {"zh-hant", "zh-hant"}, {"en-u", std::nullopt},
  };
  for (const auto& c : kCases) {
    // Both functions must agree: a text is a language tag exactly when it has a canonical form.
    EXPECT_EQ(PreferredTracks::IsLanguageTag(c.text), c.canonical.has_value()) << c.text;
    const auto canonical = PreferredTracks::Canonical(c.text);
    if (c.canonical) {
      EXPECT_EQ(canonical, std::string(*c.canonical)) << c.text;
    } else {
      EXPECT_EQ(canonical, std::nullopt) << c.text;
    }
  }
}

Json Track(std::optional<int> index, std::string_view language, std::string_view title = "") {
  Json track = Json::object();
  // Without an index the key is left out altogether, which is what makes the counting fall back to
  // the track's position.
  if (index) track["index"] = *index;
  track["language"] = language;
  track["title"] = title;
  return track;
}

Json Tracks(Json audio, Json subtitles) {
  Json tracks = Json::object();
  tracks["audio_tracks"] = std::move(audio);
  tracks["subtitle_tracks"] = std::move(subtitles);
  return tracks;
}

// Takes Json values so that a case can pass null, -1 or a track index. The keys are added in the
// order audio, subtitle, because ordered_json keeps insertion order and compares objects in it.
Json Answer(Json audio, Json subtitle) {
  Json answer = Json::object();
  answer["audio"] = std::move(audio);
  answer["subtitle"] = std::move(subtitle);
  return answer;
}

TEST(PreferredTracksTest, CountingOfChoices) {
  // Tracks 5 and 6 are both English but carry different tags, so the cases can tell an exact tag
  // match from a match by code.
  const Json subtitles = Json::array({Track(4, "fre"), Track(5, "ENG"), Track(6, "en", "English")});
  const Json audio = Json::array({Track(0, "tur"), Track(1, "deu"), Track(2, "", "English (Forced)")});
  const Json tracks = Tracks(audio, subtitles);
  using Choices = std::vector<LanguageChoice>;
  struct Case {
    std::string_view name;
    Choices audio_choices;
    Choices subtitle_choices;
    std::optional<std::string> language;
    Json expected;
  };
  // A choice lists the tag, its code and its count. In "en and eng add up", 2 + 2 beats 3 for
  // French, and the tie between the two tags goes to "en", hence track 6. In "equal totals", "de"
  // sorts before "tr", so track 1 wins. An Italian choice matches no audio track, so the profile's
  // "tr" picks track 0, tagged "tur".
  const Case kCases[] = {
      {"off beats eng", {}, {{"off", "", 5}, {"eng", "en", 3}}, std::nullopt, Answer(nullptr, -1)},
      {"eng beats off: exact tag first, any case", {}, {{"eng", "en", 5}, {"off", "", 3}}, std::nullopt,
       Answer(nullptr, 5)},
      {"en and eng add up against fr", {}, {{"fr", "fr", 3}, {"en", "en", 2}, {"eng", "en", 2}}, std::nullopt,
       Answer(nullptr, 6)},
      {"a group gives its most chosen tag", {}, {{"en", "en", 3}, {"english", "en", 1}}, std::nullopt,
       Answer(nullptr, 6)},
      {"title when no language matches", {{"en", "en", 1}}, {}, std::nullopt, Answer(2, nullptr)},
      {"profile language without choices", {}, {}, "de", Answer(1, nullptr)},
      {"no choices and no language", {}, {}, std::nullopt, Answer(nullptr, nullptr)},
      {"an unmatched choice falls to the language", {{"ita", "it", 9}}, {}, "tr", Answer(0, nullptr)},
      {"blank tags are skipped", {{"  ", "", 9}}, {}, std::nullopt, Answer(nullptr, nullptr)},
      {"unknown tag stays its own key", {{"klingon", "", 2}}, {}, std::nullopt, Answer(nullptr, nullptr)},
      {"equal totals: key order", {{"tr", "tr", 2}, {"de", "de", 2}}, {}, std::nullopt, Answer(1, nullptr)},
  };
  for (const auto& c : kCases) {
    // The profile language is passed before the two lists of choices, unlike the order of the
    // fields in Case.
    EXPECT_EQ(PreferredTracks::Counted(tracks, c.language, c.audio_choices, c.subtitle_choices), c.expected)
        << c.name;
  }
}

TEST(PreferredTracksTest, IndexesAndShapes) {
  // Without "index", the position among the track objects counts; non-objects are skipped.
  const Json audio = Json::array({"junk", Track(std::nullopt, "fre"), 7, Track(std::nullopt, "ger")});
  // "ger" is the fourth element but the second object, so the answer is 1 and not 3.
  EXPECT_EQ(PreferredTracks::Counted(Tracks(audio, Json::array()), "de", {}, {}), Answer(1, nullptr));
  // An "index" that is not an integer also falls back to the position.
  Json odd = Track(std::nullopt, "ger");
  // The text "3" is not converted to a number; the answer below is 0, the position.
  odd["index"] = "3";
  EXPECT_EQ(PreferredTracks::Counted(Tracks(Json::array({odd}), Json::array()), "de", {}, {}), Answer(0, nullptr));
  // Not an object, or arrays missing: nothing is chosen, "off" included.
  const std::vector<LanguageChoice> off = {{"off", "", 1}};
  EXPECT_EQ(PreferredTracks::Counted(Json::array(), "de", off, off), Answer(nullptr, nullptr));
  EXPECT_EQ(PreferredTracks::Counted(Json::object(), "de", off, off), Answer(nullptr, nullptr));
  Json only_audio = Json::object();
  only_audio["audio_tracks"] = Json::array();
  // An empty audio array is enough for "off" to give -1, while the absent subtitle array gives
  // null.
  EXPECT_EQ(PreferredTracks::Counted(only_audio, std::nullopt, off, off), Answer(-1, nullptr));
}

TEST(PreferredTracksTest, OrderOfChoices) {
  const std::vector<LanguageChoice> choices = {
      {"FR", "fr", 1}, {"fre", "fr", 4}, {"en", "en", 3}, {"eng", "en", 3}, {"Off", "", 2}, {"", "", 50}};
  // English totals 3 + 3 = 6, French 1 + 4 = 5 and off 2. Each group is named by its most chosen
  // tag, so "fre" stands for French; the tie between "en" and "eng" goes to "en", "Off" is
  // lower-cased, and the blank tag is skipped despite its count of 50.
  EXPECT_EQ(PreferredTracks::InOrderOfHowOftenItWasChosen(choices), (std::vector<std::string>{"en", "fre", "off"}));
}

}  // namespace
}  // namespace morvanta::live
