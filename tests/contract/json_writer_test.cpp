/*
 * Checks the exact text that the JSON writer produces for records, doubles and strings. Two
 * helpers each write a single value into a fresh string, so number format and escaping can be
 * tested apart from the records, which go through HttpJson. Output must match character for
 * character, and input without a JSON form, such as NaN or broken UTF-8, must still give valid
 * JSON.
 */
#include "contract/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "contract/catalogue_records.h"
#include "contract/json_results.h"
#include "contract/profile_records.h"
#include "contract/source_records.h"

namespace morvanta::contract {
namespace {

std::string WriteDouble(double value) {
  std::string out;
  JsonWriter(out, JsonEscaping::kMinimal).Double(value);
  return out;
}

std::string WriteString(std::string_view text, JsonEscaping escaping) {
  std::string out;
  JsonWriter(out, escaping).String(text);
  return out;
}

TEST(JsonWriterTest, RecordsAreCompactInDeclarationOrderWithNulls) {
  EXPECT_EQ(HttpJson::Write(OkResponse{true}), R"({"ok":true})");
  EXPECT_EQ(HttpJson::Write(SyncTriggerResponse{true, "Sync started"}), R"({"ok":true,"message":"Sync started"})");
  EXPECT_EQ(HttpJson::Write(ServerPatch{}), R"({"name":null})");
  EXPECT_EQ(HttpJson::Write(ResumeResponse{0, 0}), R"({"position_ms":0,"duration_ms":0})");
  EXPECT_EQ(HttpJson::Write(M3uImportResponse{12, 3}), R"({"server_id":12,"imported":3})");
  // A null inside a list is written as null and not dropped, so the positions of the other
  // elements hold.
  LockedCategories locked{4, "live", std::vector<std::optional<std::string>>{"a", std::nullopt}};
  EXPECT_EQ(HttpJson::Write(locked), R"({"server_id":4,"type":"live","cat_ids":["a",null]})");
}

TEST(JsonWriterTest, ProgressBodyWritesItsComputedMembersLast) {
  ProgressBody body;
  // Only this member is set, so "position" comes out as 1234, cut from 1234.5, and "duration" is
  // null because there is no "duration_ms" to compute it from.
  body.position_ms = 1234.5;
  EXPECT_EQ(HttpJson::Write(body),
            R"({"profile_id":0,"content_type":null,"content_id":0,"server_id":0,"position_ms":1234.5,)"
            R"("duration_ms":null,"completed":null,"position":1234,"duration":null})");
}

TEST(JsonWriterTest, DoublesUseTheShortestTextAndNoTrailingZero) {
  // Size alone does not choose the exponent form: 1e15, with one significant digit, gets it, while
  // the larger 9007199254740992 has 16 digits and is written out. Small values switch between
  // 0.0001 and 0.00001, and exponents have at least two digits. 9007199254740993.0 has no double
  // of its own and becomes its even neighbour before it is written.
  const std::pair<double, const char*> cases[] = {
      {120.0, "120"},  {75.0, "75"},   {1234.5, "1234.5"}, {0.1, "0.1"},     {-3.25, "-3.25"},
      {0.0, "0"},      {-0.0, "-0"},   {1e14, "100000000000000"}, {1e15, "1E+15"},
      {123456789012345678.0, "1.2345678901234568E+17"}, {0.0001, "0.0001"}, {0.00001, "1E-05"},
      {1.5e-7, "1.5E-07"}, {1e300, "1E+300"}, {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(WriteDouble(value), expected) << value;
  // JSON has no form for NaN or infinity, so both become null.
  EXPECT_EQ(WriteDouble(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(WriteDouble(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonWriterTest, TheTwoEscapingModes) {
  struct Case {
    const char* text;
    const char* minimal;
    const char* def;
  };
  const Case cases[] = {
      {"caf\xC3\xA9 & co", "\"caf\xC3\xA9 & co\"", R"("caf\u00E9 \u0026 co")"},
      {"<a href='x'>+`", "\"<a href='x'>+`\"", R"("\u003Ca href=\u0027x\u0027\u003E\u002B\u0060")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")", R"("say \u0022hi\u0022\\")"},
      {"a\nb\tc\r\b\f", R"("a\nb\tc\r\b\f")", R"("a\nb\tc\r\b\f")"},
      {"\x01\x1F\x7F", R"("\u0001\u001F\u007F")", R"("\u0001\u001F\u007F")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"", R"("\uD83D\uDE00")"},
      {"http://x/?a=1&b=2", "\"http://x/?a=1&b=2\"", R"("http://x/?a=1\u0026b=2")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteString(c.text, JsonEscaping::kMinimal), c.minimal) << c.text;
    EXPECT_EQ(WriteString(c.text, JsonEscaping::kDefault), c.def) << c.text;
  }
}

TEST(JsonWriterTest, InvalidUtf8BecomesReplacementCharacterWithoutThrowing) {
  // A stray continuation byte, a truncated sequence, an overlong form and an encoded surrogate.
  const std::string bad = "a\x80" "b\xE2\x82" "c\xC0\xAF" "d\xED\xA0\x80";
  // The number of replacements follows the kind of damage: one for the stray byte, one for the
  // truncated pair E2 82, two for the overlong C0 AF and three for the surrogate ED A0 80. The
  // literals are split because b, c and d would otherwise be read as further hex digits of the
  // escape.
  EXPECT_EQ(WriteString(bad, JsonEscaping::kMinimal),
            "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD" "d\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_EQ(WriteString("x\xFFy", JsonEscaping::kDefault), R"("x\uFFFDy")");
  // The same for document nodes, which nlohmann's own dump would refuse.
  Json node = Json::object();
  // A string node accepts raw bytes without checking them, so the bad byte is first met when the
  // node is written.
  node["t"] = std::string("\xFF");
  EXPECT_EQ(JsonResults::Node(node).body, R"({"t":"\uFFFD"})");
}

}  // namespace
}  // namespace morvanta::contract
