/*
 * Table-driven checks of the text helpers that turn HTTP body bytes into valid UTF-8. Ill-formed
 * input is expected to come back with replacement characters, not as an error, and decoding picks
 * its charset from the content type, then a byte-order mark, then UTF-8.
 */
#include "host/http_client_text.h"

#include <gtest/gtest.h>

namespace morvanta::host {
namespace {

using namespace std::string_literals;
constexpr std::string_view kBad = "\xEF\xBF\xBD";  // U+FFFD

TEST(HttpClientText, ReplacesEachMaximalIllFormedSequence) {
  struct Case {
    std::string name, in, out;
  };
  const std::string bad(kBad);
  // One mark stands for the longest prefix that could still have become a character: E2 82 lacks
  // only its third byte, so it yields one. ED cannot be followed by A0, so ED A0 80 yields three.
  const Case cases[] = {
      {"ascii", "abc", "abc"},
      {"two-byte letter", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"four-byte emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"lone latin-1 byte", "caf\xE9!", "caf" + bad + "!"},
      {"truncated at the end", "x\xE2\x82", "x" + bad},
      {"truncated before ascii", "\xE2\x82x", bad + "x"},
      {"surrogate half", "\xED\xA0\x80", bad + bad + bad},
      {"overlong slash", "\xC0\xAF", bad + bad},
      {"above U+10FFFF", "\xF4\x90\x80\x80", bad + bad + bad + bad},
      {"byte-order mark is kept", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {"nul is text", "a\0b"s, "a\0b"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValidUtf8(c.in), c.out) << c.name;
    // Valid input must pass through unchanged, so comparing input with expected output also gives
    // the validity answer.
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.out) << c.name;
  }
}

TEST(HttpClientText, DecodesByDeclaredCharsetThenByteOrderMarkThenUtf8) {
  struct Case {
    std::string name, bytes;
    std::optional<std::string> content_type;
    std::string text;
  };
  // FF FE 00 00 also starts with the UTF-16LE mark, so the longer mark has to win; read as
  // UTF-16LE, that case would give NUL, h, NUL. The s suffix keeps such embedded NULs in the
  // strings.
  const Case cases[] = {
      {"declared latin-1", "caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"declared quoted, odd case", "caf\xE9", "text/plain; Charset = \"latin1\"", "caf\xC3\xA9"},
      {"declared cyrillic", "\xCF\xF0\xE8", "text/plain;charset=windows-1251", "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"declared utf-16le", "h\0i\0"s, "text/plain; charset=utf-16le", "hi"},
      {"undeclared latin-1 is read as utf-8", "caf\xE9", std::nullopt, "caf" + std::string(kBad)},
      {"unknown charset falls back", "caf\xE9", "text/plain; charset=no-such-set", "caf" + std::string(kBad)},
      {"utf-8 mark removed", "\xEF\xBB\xBFhi", std::nullopt, "hi"},
      {"utf-8 mark removed when declared", "\xEF\xBB\xBFhi", "application/json; charset=utf-8", "hi"},
      {"only one mark removed", "\xEF\xBB\xBF\xEF\xBB\xBFhi", std::nullopt, "\xEF\xBB\xBFhi"},
      {"utf-16le mark", "\xFF\xFEh\0i\0"s, std::nullopt, "hi"},
      {"utf-16be mark", "\xFE\xFF\0h\0i"s, std::nullopt, "hi"},
      {"utf-32le mark", "\xFF\xFE\0\0h\0\0\0"s, std::nullopt, "h"},
      {"mark beats nothing declared only", "\xFF\xFEh\0"s, "text/plain", "h"},
  };
  for (const auto& c : cases) {
    // The view borrows from the case's own string, which outlives the call.
    auto type = c.content_type ? std::optional<std::string_view>(*c.content_type) : std::nullopt;
    EXPECT_EQ(DecodeBodyText(c.bytes, type), c.text) << c.name;
  }
}

TEST(HttpClientText, CharsetAndTrimming) {
  EXPECT_EQ(CharsetOf("text/html; q=1; charset=\"UTF-8\" "), "UTF-8");
  EXPECT_EQ(CharsetOf("text/html"), std::nullopt);
  // An empty value counts as no charset at all.
  EXPECT_EQ(CharsetOf("text/html; charset="), std::nullopt);

  // U+00A0 and U+3000 are trimmed as whole characters, while the inner space stays.
  EXPECT_EQ(TrimWhiteSpace(" \t\r\n\xC2\xA0x y\xE3\x80\x80 "), "x y");
  EXPECT_EQ(TrimWhiteSpace("\xEF\xBB\xBFx "), "\xEF\xBB\xBFx");  // U+FEFF is not white space
  EXPECT_EQ(TrimWhiteSpace(" \xE2\x80\x83 "), "");
  EXPECT_EQ(TrimWhiteSpace("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace morvanta::host
