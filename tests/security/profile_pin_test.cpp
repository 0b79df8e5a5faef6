/*
 * Checks the two stored forms of a profile PIN: four parts joined by dollar signs (scheme, count,
 * salt, key) and the legacy bare SHA-256 hex. Fixed vectors test Verify on its own, not just
 * against what Derive makes. A check gives two flags, whether the PIN matches and whether the hash
 * should be made again, and malformed text is a plain mismatch.
 */
#include "security/profile_pin.h"

#include <gtest/gtest.h>

namespace morvanta::security {
namespace {

// Made with an independent PBKDF2 implementation: PIN "1234", salt bytes 0..15.
constexpr char k1000[] = "pbkdf2-sha256$1000$AAECAwQFBgcICQoLDA0ODw==$IkDqKiJ1SjxGEDVu+OTXrPJa8qw9LRGGbel6i3gSxSw=";
constexpr char k100000[] =
    "pbkdf2-sha256$100000$AAECAwQFBgcICQoLDA0ODw==$hp5sg1DFvrCsw5n7qsO2DSIEM4lrJqZHc00NjxWG4fo=";
// SHA-256 of the PIN alone, with no salt, so equal PINs give equal hashes.
constexpr char kLegacy1234[] = "03ac674216f3e15c761ee1a5e255f067953623c8b388b4459e13f978d7c846f4";

TEST(ProfilePin, DeriveMakesASaltedCurrentFormHash) {
  const auto first = ProfilePin::Derive("1234");
  const auto second = ProfilePin::Derive("1234");
  // Each call draws a new salt, so hashes cannot be compared with each other; only Verify can
  // tell.
  EXPECT_NE(first, second);
  EXPECT_TRUE(first.starts_with("pbkdf2-sha256$100000$"));
  // 16 salt bytes make 24 base64 characters, 32 key bytes make 44, and the 1 is the separator
  // between them.
  EXPECT_EQ(first.size(), std::string("pbkdf2-sha256$100000$").size() + 24 + 1 + 44);
  EXPECT_EQ(ProfilePin::Verify(first, "1234"), (PinCheck{true, false}));
  EXPECT_EQ(ProfilePin::Verify(second, "1234"), (PinCheck{true, false}));
  EXPECT_EQ(ProfilePin::Verify(first, "1235"), (PinCheck{false, false}));
  // A missing PIN is checked as an empty one.
  EXPECT_EQ(ProfilePin::Verify(ProfilePin::Derive(""), std::nullopt), (PinCheck{true, false}));
}

TEST(ProfilePin, VerifiesStoredHashes) {
  struct Case { const char* name; std::optional<std::string> stored; std::optional<std::string> pin; PinCheck expected; };
  // Several malformed rows keep the salt and key of the vector that matches, so a lenient parser
  // would be caught. 4294968296 is 2^32 + 1000: cut to 32 bits it would become 1000 and verify.
  const Case cases[] = {
      {"known vector, full count", k100000, "1234", {true, false}},
      {"known vector, weaker count asks for rehash", k1000, "1234", {true, true}},
      {"known vector, wrong PIN", k1000, "4321", {false, false}},
      {"legacy hash asks for rehash", kLegacy1234, "1234", {true, true}},
      {"legacy hash, wrong PIN", kLegacy1234, "0000", {false, false}},
      {"legacy hash in upper case never matches",
       "03AC674216F3E15C761EE1A5E255F067953623C8B388B4459E13F978D7C846F4", "1234", {false, false}},
      {"empty stored", "", "1234", {false, false}},
      {"no stored", std::nullopt, "1234", {false, false}},
      {"three parts", "pbkdf2-sha256$1000$AAECAwQFBgcICQoLDA0ODw==", "1234", {false, false}},
      {"five parts", std::string(k1000) + "$x", "1234", {false, false}},
      {"count 0", "pbkdf2-sha256$0$AAECAwQFBgcICQoLDA0ODw==$IkDqKiJ1SjxGEDVu+OTXrPJa8qw9LRGGbel6i3gSxSw=", "1234",
       {false, false}},
      {"count -5", "pbkdf2-sha256$-5$AAECAwQFBgcICQoLDA0ODw==$IkDqKiJ1SjxGEDVu+OTXrPJa8qw9LRGGbel6i3gSxSw=", "1234",
       {false, false}},
      {"count with a sign", "pbkdf2-sha256$+1000$AAECAwQFBgcICQoLDA0ODw==$IkDqKiJ1SjxGEDVu+OTXrPJa8qw9LRGGbel6i3gSxSw=",
       "1234", {false, false}},
      {"count beyond 32 bits",
       "pbkdf2-sha256$4294968296$AAECAwQFBgcICQoLDA0ODw==$IkDqKiJ1SjxGEDVu+OTXrPJa8qw9LRGGbel6i3gSxSw=", "1234",
       {false, false}},
      {"salt of 15 bytes", "pbkdf2-sha256$1000$AAECAwQFBgcICQoLDA0O$IkDqKiJ1SjxGEDVu+OTXrPJa8qw9LRGGbel6i3gSxSw=",
       "1234", {false, false}},
      {"key of 31 bytes", "pbkdf2-sha256$1000$AAECAwQFBgcICQoLDA0ODw==$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",
       "1234", {false, false}},
      {"salt not base64", "pbkdf2-sha256$1000$AAECAwQFBgcICQoLDA0OD*==$IkDqKiJ1SjxGEDVu+OTXrPJa8qw9LRGGbel6i3gSxSw=",
       "1234", {false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(ProfilePin::Verify(c.stored, c.pin), c.expected) << c.name;
}

TEST(ProfilePin, MatchesAnyLooksAtEveryHash) {
  EXPECT_FALSE(ProfilePin::MatchesAny({}, "1234"));
  // The match comes last, behind a wrong hash and an empty one, so neither may end the search. A
  // hash due for renewal still counts.
  EXPECT_TRUE(ProfilePin::MatchesAny({ProfilePin::Hash("9999"), "", k1000}, "1234"));
  EXPECT_FALSE(ProfilePin::MatchesAny({ProfilePin::Hash("9999"), k1000}, "0000"));
}

TEST(ProfilePin, LegacyHashIsLowerCaseSha256Hex) { EXPECT_EQ(ProfilePin::Hash("1234"), kLegacy1234); }

}  // namespace
}  // namespace morvanta::security
