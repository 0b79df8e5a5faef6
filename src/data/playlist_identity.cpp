/*
 * Derives a repeatable positive number from a text and steps to the next candidate when one is
 * taken.
 */
#include "data/playlist_identity.h"

#include "security/crypto.h"

namespace morvanta::data {

std::int64_t PlaylistIdentity::StableId(std::string_view text) {
  const auto digest = security::Sha256(text);
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | digest[static_cast<std::size_t>(i)];
  // The mask leaves 0 to 2^52 - 1, so adding 1 rules out 0.
  return static_cast<std::int64_t>(value & (kLargest - 1)) + 1;
}

std::int64_t PlaylistIdentity::NextFreeId(std::int64_t id) { return id >= kLargest - 1 ? 1 : id + 1; }

}  // namespace morvanta::data
