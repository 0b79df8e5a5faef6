/*
 * Runs the shared patterns over short titles and playlist lines and compares the matches, their
 * groups or the text after replacement. Most tests are tables in which near misses stand beside
 * hits, since the patterns depend on word ends, letter case and the Turkish forms of i. Text
 * outside ASCII is mostly written as UTF-8 bytes, so positions and results can be checked exactly.
 * The last test feeds in broken bytes.
 */
#include "contract/shared_regex.h"

#include <gtest/gtest.h>

namespace morvanta::contract {
namespace {

// Collects group 0, the whole match, from left to right, so a comparison checks the order as well
// as the text.
std::vector<std::string> Values(const SharedRegex& regex, std::string_view text) {
  std::vector<std::string> values;
  for (const auto& match : regex.FindAll(text)) values.push_back(match.Group(0));
  return values;
}

using Strings = std::vector<std::string>;

TEST(SharedRegex, EditionMarkersFindBracketsAndWholeWordMarkers) {
  const auto& markers = SharedRegex::EditionMarkers_0();
  EXPECT_EQ(Values(markers, "The Long Night (2019) [Extended] 1080p BluRay"),
            (Strings{"(2019)", "[Extended]", "1080p", "BluRay"}));
  // Mixed bracket kinds close each other; an unclosed bracket is no part.
  EXPECT_EQ(Values(markers, "A [cut) B (open"), (Strings{"[cut)"}));

  struct Case {
    std::string_view title;
    Strings found;
  };
  // A marker counts only as a whole word, and its case does not matter. IMAX and the cinema
  // recording at the end find nothing here, but EditionMarkers_2 does report them.
  const Case cases[] = {
      {"Film HDR SDK", {}},                                 // hd inside hdr, sd inside sdk
      {"Film 1080px 720", {"720"}},                         // 1080p must end a word
      {"Film tr sub, TR-SUB trsub", {"tr sub", "TR-SUB", "trsub"}},
      {"Film altyazi", {"altyazi"}},
      {"Film AltyaZ\xC4\xB1l\xC4\xB1", {"AltyaZ\xC4\xB1l\xC4\xB1"}},  // dotless ı: altyazılı
      {"Film altyazili", {}},                               // dotted i: no marker at all
      {"Film ALTYAZILI", {}},                               // capital I is not the dotless ı
      {"Film 4\xE2\x84\xAA", {"4\xE2\x84\xAA"}},            // Kelvin sign is a k
      {"Film HD\xC4\xB0", {}},                              // İ is no letter of any marker
      {"Film hd_x hd\xCC\x81 hd\xE2\x80\x8D", {}},          // connector, mark and joiner continue a word
      {"Film \xC2\xB2hd", {"hd"}},                          // a superscript digit is no word character
      {"Dune IMAX", {}},
      {"Film Sinema \xC3\x87" "ekim", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Values(markers, c.title), c.found) << c.title;
}

TEST(SharedRegex, SecondEditionMarkersAddImaxAndCinemaRecordings) {
  const auto& markers = SharedRegex::EditionMarkers_2();
  EXPECT_EQ(Values(markers, "Dune IMAX 2160p"), (Strings{"IMAX", "2160p"}));
  // The literal is split because a hex escape takes in the hex digits that follow it: without the
  // gap the E of EK would become part of \x87. The dotted İ does not count as an i, so nothing is
  // found.
  EXPECT_EQ(Values(markers, "Film S\xC4\xB0NEMA \xC3\x87" "EK\xC4\xB0M"), Strings{});  // dotted capital İ
  EXPECT_EQ(Values(markers, "Film SINEMA \xC3\x87" "EKIM sinema-\xC3\xA7" "ekim Sinema\xC3\x87" "ekim"),
            (Strings{"SINEMA \xC3\x87" "EKIM", "sinema-\xC3\xA7" "ekim", "Sinema\xC3\x87" "ekim"}));
  EXPECT_EQ(Values(markers, "Film (2020) altyaz\xC4\xB1l\xC4\xB1"), (Strings{"(2020)", "altyaz\xC4\xB1l\xC4\xB1"}));
}

TEST(SharedRegex, FtsSpecialsAreExactlySevenCharacters) {
  const auto& specials = SharedRegex::FtsSpecials_1();
  for (std::string_view c : {"\"", "*", "(", ")", ":", "^", "-"}) EXPECT_EQ(Values(specials, c), Strings{std::string(c)});
  for (std::string_view c : {"+", ".", "a", " ", "'", "[", "_"}) EXPECT_FALSE(specials.IsMatch(c)) << c;
  // Each special turns into one blank, while the plus and the dot stay as they are.
  EXPECT_EQ(specials.Replace("a\"b*c(d)e:f^g-h+i.j", " "), "a b c d e f g h+i.j");
}

TEST(SharedRegex, AttributesAreReadLeftToRight) {
  // An empty value still counts, and the name may be in Cyrillic letters. The single-quoted
  // tvg_logo yields no match and must not disturb the attributes after it.
  const auto matches = SharedRegex::AttributeRegex_3().FindAll(
      "#EXTINF:-1 tvg-id=\"\" tvg-name=\"News One\" tvg_logo='x.png' group-title=\"T\xC3\x9CRK\" \xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87=\"v\",News");
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& m : matches) pairs.emplace_back(m.Group(1), m.Group(2));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"tvg-id", ""}, {"tvg-name", "News One"}, {"group-title", "T\xC3\x9CRK"}, {"\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87", "v"}};
  EXPECT_EQ(pairs, expected);
}

TEST(SharedRegex, CountryPrefixOnlyAtTheStart) {
  struct Case {
    std::string_view name, replaced;
  };
  // Prefixes of two or three letters or digits match, and those of one or five do not. Blanks
  // around the separator are consumed, so "TR : Music One" and "TR:Music One" end up the same.
  // Text that does not match comes back unchanged.
  const Case cases[] = {
      {"TR : Music One", "TR| Music One"},
      {"TR:Music One", "TR| Music One"},
      {"UK|News", "UK| News"},
      {"DE\xC2\xA0|\xE3\x80\x80News", "DE| News"},  // no-break and ideographic spaces
      {"24: Haber", "24| Haber"},
      {"\xC3\x87OK: Kanal", "\xC3\x87OK| Kanal"},
      {"TR:", "TR| "},
      {"SPORT: One", "SPORT: One"},  // five letters
      {"A: One", "A: One"},
      {"News TR: One", "News TR: One"},
      {"TR", "TR"},
      {"T:", "T:"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SharedRegex::CountryPrefix_4().Replace(c.name, "$1| "), c.replaced) << c.name;
}

TEST(SharedRegex, MatchesAndReplacementsReportGroups) {
  const auto& prefix = SharedRegex::CountryPrefix_4();
  auto match = prefix.Find("UK | News");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->position, 0u);
  // Two letters, a blank, the bar and the blank after it make five.
  EXPECT_EQ(match->length, 5u);
  EXPECT_EQ(match->Group(1), "UK");
  // Asking for a group the pattern does not have gives empty text instead of an error.
  EXPECT_EQ(match->Group(7), "");
  EXPECT_FALSE(prefix.Find("News"));
  // $0 is the whole match and $1 the code. $$ stands for one dollar sign, so $$1 comes out as the
  // text $1; the unknown $9 gives nothing, and a dollar at the very end stays.
  EXPECT_EQ(prefix.Replace("UK: News", "[$0][$1][$$1][$9]$"), "[UK: ][UK][$1][]$News");
}

TEST(SharedRegex, IllFormedTextIsSearchedAsRepaired) {
  // The bad byte comes back as U+FFFD although it was not part of the match, so Replace may change
  // text outside its matches.
  EXPECT_EQ(SharedRegex::FtsSpecials_1().Replace("a\xFF*b", " "), "a\xEF\xBF\xBD b");
  // The lone lead byte must not swallow the blank after it, or HD would no longer start a word.
  EXPECT_EQ(Values(SharedRegex::EditionMarkers_0(), "Film\xC3 HD"), Strings{"HD"});
}

}  // namespace
}  // namespace morvanta::contract
