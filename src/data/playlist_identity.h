#pragma once
// Stable identities for playlist entries: the same text gives the same number on every import
// and every machine, from 1 to 2^52 inclusive.
#include <cstdint>
#include <string_view>

namespace morvanta::data {

class PlaylistIdentity {
 public:
  static constexpr std::int64_t kLargest = std::int64_t{1} << 52;

  // SHA-256 of the UTF-8 bytes, first eight bytes little-endian, low 52 bits, plus 1.
  static std::int64_t StableId(std::string_view text);
  // The candidate after a taken `id`: id + 1, wrapping to 1 from 2^52 - 1 upward; never 0.
  static std::int64_t NextFreeId(std::int64_t id);
};

}  // namespace morvanta::data
