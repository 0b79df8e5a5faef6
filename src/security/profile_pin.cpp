/*
 * Makes and checks the stored form of a profile PIN. Derive writes
 * "pbkdf2-sha256$iterations$salt$key" with the last two in base64, and verification repeats the
 * derivation with the stored salt and count, then compares the keys. A stored value without that
 * prefix is compared as a bare SHA-256 hex digest. The second flag of a check is set when the PIN
 * matches but the stored form is the bare digest or has fewer iterations than Derive uses.
 */
#include "security/profile_pin.h"

#include <charconv>

#include "security/base64.h"
#include "security/crypto.h"

namespace morvanta::security {
namespace {

constexpr std::string_view kPrefix = "pbkdf2-sha256$";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;

// Keeps empty parts, so "a$$b" gives three. The views point into text and must not outlive it.
std::vector<std::string_view> SplitAtDollar(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find('$', start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

std::string ProfilePin::Derive(std::string_view pin) {
  // A fresh salt each time means the same PIN gives a different text on every call, so stored
  // values cannot be compared with each other.
  const auto salt = RandomBytes(kSaltBytes);
  const auto key = Pbkdf2Sha256(pin, salt, kIterations, kKeyBytes);
  return std::string(kPrefix) + std::to_string(kIterations) + "$" + Base64::Encode(salt) + "$" + Base64::Encode(key);
}

PinCheck ProfilePin::Verify(const std::optional<std::string>& stored, const std::optional<std::string>& pin) {
  if (!stored || stored->empty()) return {};
  const std::string_view given = pin ? std::string_view(*pin) : std::string_view();
  if (stored->starts_with(kPrefix)) return VerifyDerived(*stored, given);
  // Hash writes lower-case digits and the comparison is byte by byte, so an upper-case digest does
  // not match. The temporary string lives until the comparison is done.
  const bool match = ConstantTimeEquals(AsBytes(Hash(given)), AsBytes(*stored));
  return {match, match};
}

bool ProfilePin::MatchesAny(const std::vector<std::string>& stored_hashes, std::string_view pin) {
  bool any = false;
  const std::optional<std::string> given{std::string(pin)};
  for (const auto& stored : stored_hashes) {
    // Goes on after a match, so the work does not depend on where the match stands.
    if (Verify(stored, given).matches) any = true;
  }
  return any;
}

PinCheck ProfilePin::VerifyDerived(std::string_view stored, std::string_view pin) {
  const auto parts = SplitAtDollar(stored);
  // The prefix ends in the first "$", and base64 has no "$", so a well-formed value has exactly
  // four parts.
  if (parts.size() != 4) return {};
  const auto count_text = parts[1];
  if (count_text.empty()) return {};
  for (const char c : count_text) {
    if (c < '0' || c > '9') return {};
  }
  int count = 0;
  const auto [end, error] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
  // Refuses zero and counts too large for an int before any derivation starts.
  if (error != std::errc() || end != count_text.data() + count_text.size() || count <= 0) return {};
  const auto salt = Base64::Decode(parts[2]);
  const auto key = Base64::Decode(parts[3]);
  // Exact sizes are required, so a shortened key cannot pass as a match on fewer bytes.
  if (!salt || salt->size() != kSaltBytes || !key || key->size() != kKeyBytes) return {};
  const auto derived = Pbkdf2Sha256(pin, *salt, count, kKeyBytes);
  if (!ConstantTimeEquals(derived, *key)) return {};
  return {true, count < kIterations};
}

std::string ProfilePin::Hash(std::string_view pin) {
  const auto digest = Sha256(pin);
  return Hex(digest);
}

}  // namespace morvanta::security
