/*
 * Turns JSON values and raw text into strings, 64-bit integers and doubles. The integer readers
 * take the value's text through Str and hand it to ParseLong, so 12 and "12" give the same result.
 * ParseLong tries a plain digit loop before floating point, while ParseDouble goes straight to
 * floating point.
 */
#include "providers/provider_readers.h"

#include <cmath>

#include "data/json_numbers.h"

namespace morvanta::providers {

std::string ProviderReaders::Str(const Json* value) {
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return value->get<std::string>();
  // The replace handler substitutes invalid UTF-8 inside the value; the default handler would
  // throw.
  return value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string ProviderReaders::Str(const Json& object, std::string_view name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  return it == object.end() ? std::string() : Str(&*it);
}

std::optional<std::int64_t> ProviderReaders::AsLong(const Json* value) { return ParseLong(Str(value)); }

std::optional<std::int64_t> ProviderReaders::AsLong(const Json& object, std::string_view name) {
  return ParseLong(Str(object, name));
}

std::optional<std::int64_t> ProviderReaders::ParseLong(std::string_view text) {
  // Plain decimal integers are by far the most common form: read them without going through
  // floating point, which would also round values above 2^53.
  std::size_t begin = 0, end = text.size();
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  std::string_view core = text.substr(begin, end - begin);
  // Eighteen characters hold at most 999999999999999999, which is below 2^63, so the loop cannot
  // overflow. Longer text takes the floating-point path.
  if (!core.empty() && core.size() <= 18) {
    std::size_t i = (core[0] == '-' || core[0] == '+') ? 1 : 0;
    // A lone sign has no digits and must not be read as 0 here.
    if (i < core.size()) {
      std::int64_t result = 0;
      bool digits_only = true;
      for (std::size_t k = i; k < core.size(); ++k) {
        const char c = core[k];
        if (c < '0' || c > '9') {
          digits_only = false;
          break;
        }
        result = result * 10 + (c - '0');
      }
      if (digits_only) return core[0] == '-' ? -result : result;
    }
  }
  const std::optional<double> number = data::JsonNumbers::ParseFloat(core);
  if (!number || std::isnan(*number)) return std::nullopt;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // Both bounds are excluded because casting a double of 2^63 to int64 is undefined; infinities
  // are turned away here too.
  if (!(*number > -kLimit && *number < kLimit)) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(*number));
}

double ProviderReaders::ParseDouble(std::string_view text) {
  std::string copy(text);
  for (char& c : copy) {
    if (c == ',') c = '.';
  }
  std::size_t begin = 0, end = copy.size();
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (begin < end && blank(copy[begin])) ++begin;
  while (end > begin && blank(copy[end - 1])) --end;
  const std::optional<double> number = data::JsonNumbers::ParseFloat(std::string_view(copy).substr(begin, end - begin));
  if (!number || std::isnan(*number) || std::isinf(*number)) return 0;
  return *number;
}

}  // namespace morvanta::providers
