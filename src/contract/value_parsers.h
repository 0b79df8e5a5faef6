#pragma once
// Text-to-value rules for route and query values. The binder reads every simple parameter with
// these, and so does any guard that must read a request exactly as the binder does. None of them
// depends on the process locale.
#include <cstdint>
#include <optional>
#include <string_view>

namespace morvanta::contract {

class ValueParsers {
 public:
  // Decimal digits with an optional leading "+" or "-" and optional white space (blank, tab,
  // line ends) before and after; no group separator, decimal point or exponent. None when the
  // text is anything else or the value lies outside the 64-bit range.
  static std::optional<std::int64_t> Int64(std::string_view text);

  // The same rule within the 32-bit range.
  static std::optional<std::int32_t> Int32(std::string_view text);

  // "true" or "false" in any mix of letter case, Unicode white space around allowed; none for any
  // other text ("1", "yes", ...).
  static std::optional<bool> Bool(std::string_view text);

  // A decimal number: optional white space around, optional sign, digits with "," group
  // separators after the first digit and before the decimal point (skipped), an optional "."
  // fraction and an optional exponent. At least one digit. A value beyond the double range reads
  // as an infinity of its sign. "NaN" and "Infinity" are not numbers here.
  static std::optional<double> Double(std::string_view text);
};

}  // namespace morvanta::contract
