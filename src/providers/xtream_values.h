#pragma once
// Readers of single values in Xtream Codes answers, as the account routes and the episode store
// read them. Unlike the sync's lenient list readers, these keep a value's own text: a number
// reads as the digits it was sent with, and an integer must be written as one.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "providers/number_spellings.h"

namespace morvanta::providers {

class XtreamValues {
 public:
  using Json = nlohmann::ordered_json;

  // None for an absent value or JSON null; a string's text unchanged; a number of a provider's
  // answer as the provider wrote it, when `spellings` (the answer's) knows it ("1.50", "-0");
  // any other value's compact JSON text with leading and trailing double quotes removed
  // (7 → "7", true → "true").
  static std::optional<std::string> Text(const Json* value, const NumberSpellings* spellings = nullptr);

  // Text read as a decimal integer: white space around and one leading sign allowed; no decimal
  // point, group separator or exponent ("12.0" is none); none beyond 64 bits.
  static std::optional<std::int64_t> Number(const Json* value, const NumberSpellings* spellings = nullptr);

  // Text read as a decimal number: white space around, a sign, "," group separators in the
  // integer part (skipped: "1,5" → 15), a decimal point and an exponent; none when it does not read.
  static std::optional<double> Numeric(const Json* value, const NumberSpellings* spellings = nullptr);

  // The member `name` of `object`; nullptr when `object` is not an object or lacks it.
  static const Json* Member(const Json& object, const char* name);
};

}  // namespace morvanta::providers
