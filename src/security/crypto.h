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

std::array<std::uint8_t, 32> Sha256(std::string_view bytes);

// HMAC-SHA256 of `message` under `key`; throws std::runtime_error when OpenSSL fails.
std::array<std::uint8_t, 32> HmacSha256(std::span<const std::uint8_t> key, std::string_view message);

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
