/*
 * Feeds fixed texts to the integer, boolean and floating-point parsers and compares each answer
 * with an optional that is empty when the text must be refused. Most tests walk a table and print
 * the offending text on a mismatch, so one run reports every failing entry. Refusal and range
 * differ by type: whole numbers past their limits give no value, while doubles past theirs give
 * infinity or zero.
 */
#include "contract/value_parsers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace morvanta::contract {
namespace {

struct IntCase {
  const char* text;
  std::optional<std::int64_t> expected;
};

TEST(ValueParsersTest, Int64FollowsTheWholeNumberRules) {
  // The largest value is followed by the same number plus one, so an overflow that wrapped or
  // clamped instead of being refused would show. Surrounding white space and leading zeros are
  // accepted, but a fraction, an exponent or a comma is refused even where the value is whole, as
  // in "1.0".
  const IntCase cases[] = {
      {"7", 7},
      {"+7", 7},
      {" 7 ", 7},
      {"\t-12\r\n", -12},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"1,000", std::nullopt},
      {"1,2", std::nullopt},
      {"abc", std::nullopt},
      {"12a", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"+", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // an Arabic-Indic digit is not a decimal digit here
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ValueParsers::Int64(c.text), c.expected) << '"' << c.text << '"';
}

TEST(ValueParsersTest, Int32KeepsToItsRange) {
  EXPECT_EQ(ValueParsers::Int32("2147483647"), 2147483647);
  EXPECT_EQ(ValueParsers::Int32("-2147483648"), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(ValueParsers::Int32("2147483648"), std::nullopt);
  // 3000000000 fits in 64 bits, so a parser that merely narrowed a wider result would return
  // -1294967296 here.
  EXPECT_EQ(ValueParsers::Int32("3000000000"), std::nullopt);
  EXPECT_EQ(ValueParsers::Int32("-5"), -5);
}

TEST(ValueParsersTest, BoolAcceptsOnlyTrueAndFalse) {
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"true", true},   {"TRUE", true},   {"False", false}, {" tRuE ", true},
      {"\xC2\xA0true\xE3\x80\x80", true},  // no-break space and ideographic space around
      {"1", std::nullopt}, {"0", std::nullopt}, {"yes", std::nullopt}, {"no", std::nullopt},
      {"", std::nullopt},  {"truee", std::nullopt}, {"t rue", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ValueParsers::Bool(text), expected) << '"' << text << '"';
}

TEST(ValueParsersTest, DoubleAcceptsGroupSeparatorsFractionAndExponent) {
  // Commas before the point are dropped wherever they stand between digits, so "7,5" reads as 75
  // and "1,,2" as 12. A leading comma, or one after the point, refuses the text.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"7.5", 7.5},      {"7,5", 75.0},       {"1e1", 10.0},    {" -2.5E-1 ", -0.25}, {"+3", 3.0},
      {"1,000.25", 1000.25}, {".5", 0.5},    {"5.", 5.0},      {"1,,2", 12.0},
      {",5", std::nullopt},  {"1.5,0", std::nullopt}, {"1e", std::nullopt}, {"1e+", std::nullopt},
      {".", std::nullopt},   {"", std::nullopt},  {"abc", std::nullopt}, {"NaN", std::nullopt},
      {"Infinity", std::nullopt}, {"1.2.3", std::nullopt}, {"1 2", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ValueParsers::Double(text), expected) << '"' << text << '"';
}

// 1e400 lies above the largest double, about 1.8e308, and 1e-400 lies below the smallest positive
// one, so they become infinity and zero instead of a refusal.
TEST(ValueParsersTest, DoubleBeyondRangeReadsAsInfinity) {
  EXPECT_EQ(ValueParsers::Double("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(ValueParsers::Double("-1e400"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(ValueParsers::Double("1e-400"), 0.0);
}

}  // namespace
}  // namespace morvanta::contract
