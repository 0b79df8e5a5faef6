#pragma once
// PIN hashes of viewer profiles. A PIN is never stored: Derive makes a salted PBKDF2-HMAC-SHA256
// hash ("pbkdf2-sha256$100000$<salt>$<key>"), and Verify checks a PIN against a stored hash,
// accepting the plain SHA-256 hex of earlier releases too. Pure apart from the random salt.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvanta::security {

struct PinCheck {
  bool matches = false;
  bool needs_rehash = false;  // the stored hash should be replaced by Derive(pin)
  bool operator==(const PinCheck&) const = default;
};

class ProfilePin {
 public:
  static constexpr int kIterations = 100000;

  // A new stored hash in the current form, with a fresh 16-byte salt.
  static std::string Derive(std::string_view pin);

  // Checks `pin` (none counts as empty) against `stored`. A malformed or empty stored hash
  // gives {false, false}; a match against a legacy hash or a weaker count asks for a rehash.
  static PinCheck Verify(const std::optional<std::string>& stored, const std::optional<std::string>& pin);

  // Whether `pin` matches any of the hashes; checks every one of them, whatever the outcome.
  static bool MatchesAny(const std::vector<std::string>& stored_hashes, std::string_view pin);

  // Check against a hash known to be in the current form (the prefix is not looked at).
  static PinCheck VerifyDerived(std::string_view stored, std::string_view pin);

  // The legacy form: SHA-256 of the PIN as lower-case hex.
  static std::string Hash(std::string_view pin);
};

}  // namespace morvanta::security
