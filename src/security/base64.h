#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding) for stored values: keys, salts, sealed
// blocks and database blobs. Decoding is strict: no white space, no missing or extra padding,
// no stray bits after the last byte. Anything else is refused rather than guessed at.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvanta::security {

class Base64 {
 public:
  // The padded standard form of `bytes`; the empty text for no bytes.
  static std::string Encode(std::span<const std::uint8_t> bytes);
  static std::string Encode(std::string_view bytes);

  // The bytes `text` stands for, or none when it is not canonical padded standard base64.
  static std::optional<std::vector<std::uint8_t>> Decode(std::string_view text);
};

}  // namespace morvanta::security
