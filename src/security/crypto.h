#pragma once
// Small wrappers over the OpenSSL primitives the security code uses.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvanta::security {

// `count` bytes from the secure random source; throws std::runtime_error when it fails.
std::vector<std::uint8_t> RandomBytes(std::size_t count);

// Constant-time equality of two byte strings; a length difference is a mismatch.
bool ConstantTimeEquals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// SHA-256 of `bytes`; throws std::runtime_error when OpenSSL cannot provide it.
std::array<std::uint8_t, 32> Sha256(std::string_view bytes);

// SHA-256 of bytes given piece by piece (a body as it arrives). Throws std::runtime_error when
// OpenSSL cannot provide it.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Add(std::string_view bytes);
  // The digest of everything added; the stream is not used after.
  std::array<std::uint8_t, 32> Finish();

 private:
  struct Context;
  Context* context_;
};

// HMAC-SHA256 of `message` under `key`; throws std::runtime_error when OpenSSL fails.
std::array<std::uint8_t, 32> HmacSha256(std::span<const std::uint8_t> key, std::string_view message);

// HMAC-SHA256 under one key, set up once, for many messages (from many threads at once).
class HmacSha256Key {
 public:
  // Throws std::runtime_error when OpenSSL fails.
  explicit HmacSha256Key(std::span<const std::uint8_t> key);
  ~HmacSha256Key();
  HmacSha256Key(const HmacSha256Key&) = delete;
  HmacSha256Key& operator=(const HmacSha256Key&) = delete;
  std::array<std::uint8_t, 32> Digest(std::string_view message) const;

 private:
  struct Context;
  Context* keyed_;  // never used directly: each Digest works on a copy
};

// Lower-case hexadecimal text of `bytes`.
std::string Hex(std::span<const std::uint8_t> bytes);

// PBKDF2-HMAC-SHA256 of `password` with `salt`; throws std::runtime_error when OpenSSL fails.
std::vector<std::uint8_t> Pbkdf2Sha256(std::string_view password, std::span<const std::uint8_t> salt,
                                       int iterations, std::size_t length);

// Overwrites the text's bytes before it is released.
void SecureErase(std::string& text);

inline std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace morvanta::security
