/*
 * Checks case mapping, case folding, UTF-8 repair, normal forms and the white space test of
 * UnicodeText with tables of input and expected bytes. Many cases concern the Turkish dotted and
 * dotless i, where lower case, upper case and folding each give another answer, so the three must
 * not be swapped for one another.
 */
#include "contract/unicode_text.h"

#include <gtest/gtest.h>

namespace morvanta::contract {
namespace {

struct MapCase {
  std::string_view input, expected;
};

TEST(UnicodeText, LowerCaseIsTheLocaleIndependentDefaultMapping) {
  const MapCase cases[] = {
      {"News ONE", "news one"},
      {"\xE2\x84\xAA", "k"},                  // Kelvin sign
      {"\xC4\xB1", "\xC4\xB1"},               // dotless ı stays
      {"I", "i"},                             // never the dotless ı
      {"\xC4\xB0", "i\xCC\x87"},              // İ: i + combining dot above
      {"\xC3\x87\xC4\x9E", "\xC3\xA7\xC4\x9F"},  // ÇĞ
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UnicodeText::ToLowerInvariant(c.input), c.expected) << c.input;
}

TEST(UnicodeText, UpperCaseIsTheLocaleIndependentDefaultMapping) {
  // ß becomes two letters, so the result can be longer than the input. The mapping also loses
  // information: i and ı both end up as I.
  const MapCase cases[] = {{"i", "I"}, {"stra\xC3\x9F" "e", "STRASSE"}, {"\xC4\xB1", "I"}, {"\xC3\xA7", "\xC3\x87"}};
  for (const auto& c : cases) EXPECT_EQ(UnicodeText::ToUpperInvariant(c.input), c.expected) << c.input;
}

TEST(UnicodeText, SimpleCaseFoldingKeepsTheTurkishIsApart) {
  // Unlike lower case, which turns İ into i plus a combining dot, folding leaves İ as it is. The
  // Kelvin sign does fold to k.
  const MapCase folds[] = {{"NEWS", "news"}, {"4\xE2\x84\xAA", "4k"}, {"\xC4\xB0", "\xC4\xB0"}, {"\xC4\xB1", "\xC4\xB1"}};
  for (const auto& c : folds) EXPECT_EQ(UnicodeText::FoldCase(c.input), c.expected) << c.input;

  struct EqualCase {
    std::string_view a, b;
    bool equal;
  };
  const EqualCase equal_cases[] = {
      {"News", "nEWS", true},       {"k", "\xE2\x84\xAA", true}, {"\xC3\xA7", "\xC3\x87", true},
      {"\xC4\xB1", "I", false},     {"i", "\xC4\xB0", false},    {"news", "news ", false},
      {"", "", true},
  };
  for (const auto& c : equal_cases) EXPECT_EQ(UnicodeText::EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << "|" << c.b;
}

TEST(UnicodeText, IllFormedBytesBecomeReplacementCharacters) {
  // A cut-off but otherwise correct sequence gives a single U+FFFD, while bytes that can never
  // form a character give one each: two for the overlong slash, three for the surrogate.
  const MapCase cases[] = {
      {"plain", "plain"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"end\xE2\x80", "end\xEF\xBF\xBD"},               // truncated sequence: one U+FFFD
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnicodeText::ToValidUtf8(c.input), c.expected);
    // Repair changes nothing in valid text, so an input is valid exactly when it equals its
    // expected result.
    EXPECT_EQ(UnicodeText::IsValidUtf8(c.input), c.input == c.expected);
  }
  // Case mapping of bad bytes never throws and never passes them on.
  EXPECT_EQ(UnicodeText::ToLowerInvariant("\xC3\x87\xFF"), "\xC3\xA7\xEF\xBF\xBD");
}

TEST(UnicodeText, NormalForms) {
  using Form = UnicodeText::NormalForm;
  EXPECT_EQ(UnicodeText::Normalize("e\xCC\x81", Form::kNfc), "\xC3\xA9");
  EXPECT_EQ(UnicodeText::Normalize("\xC3\xA9", Form::kNfd), "e\xCC\x81");
  // The compatibility form replaces the ligature by f and i; the canonical form in the next check
  // must leave it alone.
  EXPECT_EQ(UnicodeText::Normalize("\xEF\xAC\x81 \xE1\xB4\xB4", Form::kNfkc), "fi H");  // ﬁ and modifier H
  EXPECT_EQ(UnicodeText::Normalize("\xEF\xAC\x81", Form::kNfc), "\xEF\xAC\x81");
}

TEST(UnicodeText, WhiteSpaceIsTheUnicodeProperty) {
  // The no-break space and U+0085 have the property, but the zero width space U+200B and U+FEFF do
  // not, despite their names or looks.
  for (char32_t c : {U' ', U'\t', U'\n', U'\u00A0', U'\u2003', U'\u3000', U'\u0085'})
    EXPECT_TRUE(UnicodeText::IsWhiteSpace(c)) << static_cast<uint32_t>(c);
  for (char32_t c : {U'a', U'\u200B', U'_', U'\uFEFF'}) EXPECT_FALSE(UnicodeText::IsWhiteSpace(c)) << static_cast<uint32_t>(c);
}

}  // namespace
}  // namespace morvanta::contract
