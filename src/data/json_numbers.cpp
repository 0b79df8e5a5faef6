/*
 * Turns numeric text and JSON values into doubles, with "." as the decimal point whatever the
 * process locale. Read picks the conversion by JSON type and passes strings to ParseFloat, whose
 * empty result becomes 0. ParseFloat trims, tries the named values, then checks the whole text
 * against a small grammar before strtod_l converts it, so hexadecimal and other spellings strtod
 * accepts never reach it.
 */
#include "data/json_numbers.h"

#include <locale.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace morvanta::data {
namespace {

bool IsWhite(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Made on first use and kept until the process ends.
locale_t CLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

std::optional<double> JsonNumbers::ParseFloat(std::string_view text) {
  while (!text.empty() && IsWhite(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsWhite(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;

  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (EqualsIgnoringCase(body, "Infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // Compares the text with its sign, so "-NaN" falls through to the grammar and gives none.
  if (EqualsIgnoringCase(text, "NaN")) return std::numeric_limits<double>::quiet_NaN();

  // digits [ "." digits ] | "." digits, then an optional exponent.
  std::size_t at = 0;
  std::size_t whole_digits = 0;
  while (at < body.size() && IsDigit(body[at])) ++at, ++whole_digits;
  std::size_t fraction_digits = 0;
  if (at < body.size() && body[at] == '.') {
    ++at;
    while (at < body.size() && IsDigit(body[at])) ++at, ++fraction_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." or a lone sign does
  // not.
  if (whole_digits + fraction_digits == 0) return std::nullopt;
  if (at < body.size() && (body[at] == 'e' || body[at] == 'E')) {
    ++at;
    if (at < body.size() && (body[at] == '+' || body[at] == '-')) ++at;
    std::size_t exponent_digits = 0;
    while (at < body.size() && IsDigit(body[at])) ++at, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  // Leftover characters reject the whole text: "12abc" gives none, not 12.
  if (at != body.size()) return std::nullopt;

  const std::string number(text);  // sign included; the grammar above is all strtod sees
  // The grammar sets no range, so "1e999" passes and becomes infinity.
  const double value = strtod_l(number.c_str(), nullptr, CLocale());
  return value;
}

double JsonNumbers::Read(const nlohmann::ordered_json* value) {
  if (value == nullptr) return 0;
  switch (value->type()) {
    case nlohmann::ordered_json::value_t::number_float:
      return value->get<double>();
    case nlohmann::ordered_json::value_t::number_integer:
      return static_cast<double>(value->get<std::int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned:
      return static_cast<double>(value->get<std::uint64_t>());
    case nlohmann::ordered_json::value_t::string:
      return ParseFloat(value->get_ref<const std::string&>()).value_or(0);
    default:
      return 0;
  }
}

}  // namespace morvanta::data
