/*
 * Wraps OpenSSL calls so that callers deal in spans, strings and exceptions rather than return
 * codes and handles. One-shot functions keep nothing between calls, apart from a SHA-256 algorithm
 * handle kept for the whole process. The two classes own an OpenSSL context each: the stream
 * changes its context with every piece added, while the HMAC key leaves its own untouched and
 * works on copies. That difference decides which one may be shared between threads.
 */
#include "security/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <limits>
#include <memory>
#include <stdexcept>

namespace morvanta::security {

// count has to fit in an int, the type RAND_bytes takes. Zero gives an empty vector without
// touching the random source.
std::vector<std::uint8_t> RandomBytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    throw std::runtime_error("the secure random source failed");
  }
  return bytes;
}

bool ConstantTimeEquals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Returns at once, so the time taken does tell a length difference; only the contents are
  // compared in constant time.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void SecureErase(std::string& text) {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset of memory that is not read
  // again. It must run before clear, which sets the size to 0.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

std::array<std::uint8_t, 32> Sha256(std::string_view bytes) {
  // Looked up once: finding the algorithm again on every call cost more than short inputs' digests.
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  std::array<std::uint8_t, 32> digest{};
  // The handle is fetched once, so if that fetch failed, every later call throws too.
  if (kSha256 == nullptr || EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, kSha256, nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  return digest;
}

// Defined here so that the header needs no OpenSSL types.
struct Sha256Stream::Context {
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
};

Sha256Stream::Sha256Stream() : context_(new Context) {
  if (context_->digest == nullptr || EVP_DigestInit_ex(context_->digest, EVP_sha256(), nullptr) != 1) {
    // A constructor that throws gets no destructor call, so both allocations are released here.
    // Freeing a null context is allowed.
    EVP_MD_CTX_free(context_->digest);
    delete context_;
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256Stream::~Sha256Stream() {
  EVP_MD_CTX_free(context_->digest);
  delete context_;
}

void Sha256Stream::Add(std::string_view bytes) {
  // Empty pieces are skipped and do not change the digest. Splitting does not matter either: "ab"
  // then "c" gives the digest of "abc".
  if (!bytes.empty()) EVP_DigestUpdate(context_->digest, bytes.data(), bytes.size());
}

// Finalising closes the context, so this is called once, after the last Add.
std::array<std::uint8_t, 32> Sha256Stream::Finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->digest, digest.data(), &length);
  return digest;
}

// Sets up and frees a key for this one message; for many messages under one key, a kept
// HmacSha256Key saves the repeated setup.
std::array<std::uint8_t, 32> HmacSha256(std::span<const std::uint8_t> key, std::string_view message) {
  return HmacSha256Key(key).Digest(message);
}

struct HmacSha256Key::Context {
  EVP_MAC_CTX* ctx = nullptr;
};

HmacSha256Key::HmacSha256Key(std::span<const std::uint8_t> key) : keyed_(new Context) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac) keyed_->ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);  // the context keeps its own reference
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  // A failed fetch leaves ctx null, so this one test covers fetch, allocation and key setup. As in
  // the stream, cleanup happens here because the destructor will not run.
  if (!keyed_->ctx || EVP_MAC_init(keyed_->ctx, key.data(), key.size(), params) != 1) {
    EVP_MAC_CTX_free(keyed_->ctx);
    delete keyed_;
    throw std::runtime_error("HMAC-SHA256 failed");
  }
}

HmacSha256Key::~HmacSha256Key() {
  EVP_MAC_CTX_free(keyed_->ctx);
  delete keyed_;
}

std::array<std::uint8_t, 32> HmacSha256Key::Digest(std::string_view message) const {
  // The copy starts from the state right after key setup. Finishing the shared context itself
  // would spoil it for the next message and for other threads. The unique_ptr also frees the copy
  // when the code below throws.
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_dup(keyed_->ctx), &EVP_MAC_CTX_free);
  std::array<std::uint8_t, 32> digest{};
  std::size_t length = 0;
  if (!ctx || EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      EVP_MAC_final(ctx.get(), digest.data(), &length, digest.size()) != 1 || length != digest.size())
    throw std::runtime_error("HMAC-SHA256 failed");
  return digest;
}

std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto byte : bytes) {
    // High half first and always two digits, so 0x0A gives "0a" and 32 bytes give 64 characters.
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

std::vector<std::uint8_t> Pbkdf2Sha256(std::string_view password, std::span<const std::uint8_t> salt,
                                       int iterations, std::size_t length) {
  // OpenSSL takes the length as an int; a longer password would be cut or turn negative in the
  // cast below.
  if (password.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::runtime_error("PIN too long");
  }
  // The caller chooses the key length, and the vector is sized up front because OpenSSL writes
  // straight into it.
  std::vector<std::uint8_t> out(length);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(length), out.data()) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return out;
}

}  // namespace morvanta::security
