/*
 * Turns request text into integers, booleans and doubles, giving none for text that does not fit
 * the rule. Int64 and Int32 share ParseWhole and differ only in the limit they pass. Double first
 * copies the text into a form std::from_chars accepts, keeping track of the rough size of the
 * number so that an out-of-range result can be told apart as too large or too small.
 */
#include "contract/value_parsers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "contract/unicode_text.h"
#include "host/http_message.h"

namespace morvanta::contract {
namespace {

bool IsNumberWhite(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Trims ASCII white space only, unlike Bool: a no-break space beside a number makes it fail.
std::string_view TrimNumberWhite(std::string_view text) {
  while (!text.empty() && IsNumberWhite(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsNumberWhite(text.back())) text.remove_suffix(1);
  return text;
}

// Reads a signed whole number whose magnitude may not exceed `max_positive` (and
// `max_positive` + 1 when negative).
std::optional<std::int64_t> ParseWhole(std::string_view text, std::uint64_t max_positive) {
  text = TrimNumberWhite(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  const std::uint64_t limit = negative ? max_positive + 1 : max_positive;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so magnitude cannot overflow. With the limit 2147483647 and
    // magnitude 214748364, a next digit 7 passes (2147483640 / 10 = 214748364) and 8 is refused
    // (2147483639 / 10 = 214748363).
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // "-0" reads as 0, so magnitude - 1 below stays at zero or more. For 9223372036854775808 it is
  // the largest int64, which can be negated before the last 1 is taken off.
  if (magnitude == 0) return 0;
  // -(magnitude) without overflow at the lowest value.
  return -static_cast<std::int64_t>(magnitude - 1) - 1;
}

}  // namespace

std::optional<std::int64_t> ValueParsers::Int64(std::string_view text) {
  return ParseWhole(text, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

std::optional<std::int32_t> ValueParsers::Int32(std::string_view text) {
  auto value = ParseWhole(text, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()));
  if (!value) return std::nullopt;
  // ParseWhole has already held the value to the 32-bit range, so the cast loses nothing.
  return static_cast<std::int32_t>(*value);
}

std::optional<bool> ValueParsers::Bool(std::string_view text) {
  text = UnicodeText::TrimWhiteSpace(text);
  if (host::EqualsIgnoreCase(text, "true")) return true;
  if (host::EqualsIgnoreCase(text, "false")) return false;
  return std::nullopt;
}

std::optional<double> ValueParsers::Double(std::string_view text) {
  text = TrimNumberWhite(text);
  std::string cleaned;
  cleaned.reserve(text.size());
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // A leading "+" is dropped because std::from_chars does not accept one.
  if (negative) cleaned.push_back('-');
  std::size_t integer_digits = 0;
  // "123" leaves 2 here and "0.001" leaves -3, the powers of ten of their first nonzero digits.
  int first_nonzero_position = 0;  // decimal exponent of the first significant digit, roughly
  bool seen_nonzero = false;
  for (; i < text.size(); ++i) {
    if (IsDigit(text[i])) {
      ++integer_digits;
      if (seen_nonzero) ++first_nonzero_position;
      if (text[i] != '0' && !seen_nonzero) seen_nonzero = true;
      cleaned.push_back(text[i]);
    } else if (text[i] == ',' && integer_digits > 0) {
      // Group sizes are not checked: "1,2,3" reads as 123.
      continue;
    } else {
      break;
    }
  }
  std::size_t fraction_digits = 0;
  if (i < text.size() && text[i] == '.') {
    cleaned.push_back('.');
    for (++i; i < text.size() && IsDigit(text[i]); ++i) {
      ++fraction_digits;
      if (!seen_nonzero) {
        --first_nonzero_position;
        if (text[i] != '0') seen_nonzero = true;
      }
      cleaned.push_back(text[i]);
    }
  }
  // Lets "5." and ".5" through but refuses a lone "." or sign.
  if (integer_digits + fraction_digits == 0) return std::nullopt;
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    cleaned.push_back('e');
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      exponent_negative = text[i] == '-';
      cleaned.push_back(text[i]);
      ++i;
    }
    std::size_t exponent_digits = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      ++exponent_digits;
      cleaned.push_back(text[i]);
      // Stops growing at six digits so that a long exponent cannot overflow; cleaned still
      // receives all the digits.
      if (exponent < 100000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (exponent_digits == 0) return std::nullopt;
    if (exponent_negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;

  double value = 0;
  const char* begin = cleaned.data();
  const char* end = cleaned.data() + cleaned.size();
  auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
  // The same code reports both ends of the range and value is left untouched, so the tracked size
  // decides: "1e400" gives 0 + 400 and infinity, "-1e-400" gives 0 - 400 and negative zero.
  if (ec == std::errc::result_out_of_range) {
    // Too large: an infinity of its sign; too small: zero of its sign.
    const bool too_large = seen_nonzero && (first_nonzero_position + exponent) > 0;
    value = too_large ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -value : value;
  }
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace morvanta::contract
