#pragma once
// Reading a number out of a JSON value that may hold a number or numeric text. Used for
// request bodies, stored JSON and database rows alike; it never fails.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvanta::data {

class JsonNumbers {
 public:
  // The number in `value`: JSON numbers as they are, text read as a decimal floating-point
  // number (see ParseFloat), anything else (none, true, false, objects, arrays) 0.
  static double Read(const nlohmann::ordered_json* value);
  static double Read(const nlohmann::ordered_json& value) { return Read(&value); }

  // Reads invariant decimal text: surrounding white space, one leading sign, a decimal point
  // and an exponent allowed; no thousands separators. "NaN" and "Infinity" (any letter case,
  // the latter with a sign) read as such. None when the text is not such a number.
  static std::optional<double> ParseFloat(std::string_view text);
};

}  // namespace morvanta::data
