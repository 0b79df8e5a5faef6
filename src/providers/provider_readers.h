#pragma once
// Lenient readers of provider values. Providers write numbers as JSON numbers or as text, send
// arrays where a plain value is expected and leave members out, so every value of a provider item
// or a server row is read through these: an unreadable value becomes the empty text, 0 or none,
// never a failure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvanta::providers {

class ProviderReaders {
 public:
  using Json = nlohmann::ordered_json;

  // The text of a value: absent or null → ""; a string → its text; any other value → its compact
  // JSON text (a number as written, true/false, objects and arrays as JSON).
  static std::string Str(const Json* value);
  // Str of the member `name` of an object; "" when `object` is not an object or lacks it.
  static std::string Str(const Json& object, std::string_view name);

  // A 64-bit integer read from the text of a value (see ParseLong); none when unreadable.
  static std::optional<std::int64_t> AsLong(const Json* value);
  static std::optional<std::int64_t> AsLong(const Json& object, std::string_view name);

  // Text read as an invariant floating-point number (surrounding white space, a sign, a decimal
  // point and an exponent allowed; no thousands separators), accepted only strictly between −2^63
  // and 2^63, then truncated toward zero: "12.9" → 12, "-3.5" → −3, "1e3" → 1000; none otherwise.
  static std::optional<std::int64_t> ParseLong(std::string_view text);
  // Text read like ParseLong after every "," became "." ("4,5" → 4.5); 0 when unreadable.
  static double ParseDouble(std::string_view text);
};

}  // namespace morvanta::providers
