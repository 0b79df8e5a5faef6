/*
 * Turns short texts into authenticated "sealed.v1." strings and back under one AES-256-GCM key.
 * Seal and Open both get that key through Key(), which loads or creates the key file at first
 * need. Seal then takes a nonce and the shared cipher context under `sealing_mutex_`, while Open
 * makes a context of its own for each value. The key lock is released before the sealing lock is
 * taken, so the two are never held together.
 */
#include "security/subscription_secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "host/ascii_text.h"
#include "host/log.h"
#include "host/private_file.h"
#include "security/base64.h"
#include "security/crypto.h"

namespace morvanta::security {
namespace {

constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kSecretKeyBytes = 32;

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

// Nonces drawn from the secure random source at once: one draw per this many seals.
constexpr std::size_t kNoncesAhead = 256;

// Counts the forks of this process in the child, so that a child never uses nonces that its
// parent drew before the fork (and may use itself).
std::atomic<std::uint64_t> forks{0};
// Runs as the child handler of pthread_atfork, where little beyond an atomic add is allowed.
// Relaxed order is enough because only the number itself is compared.
void CountFork() { forks.fetch_add(1, std::memory_order_relaxed); }

// Reads errno when it throws, so nothing that may change errno can come between the failed call
// and this one.
[[noreturn]] void ThrowErrno(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

}  // namespace

struct SubscriptionSecrets::Sealing {
  Cipher cipher;  // AES-256-GCM under the key, with the nonce length set; each seal sets its nonce
  std::array<std::uint8_t, kNonceBytes * kNoncesAhead> nonces{};
  std::size_t next = kNoncesAhead;  // index of the next unused nonce; all used at the start
  std::uint64_t forks_seen = 0;

  // The next nonce, never handed out before in this process.
  const std::uint8_t* Nonce() {
    const std::uint64_t now = forks.load(std::memory_order_relaxed);
    // A forked child inherits a copy of the unused nonces, and the changed count makes it draw its
    // own. Reusing a nonce under one GCM key would break both secrecy and the tag.
    if (next == kNoncesAhead || forks_seen != now) {
      if (RAND_bytes(nonces.data(), static_cast<int>(nonces.size())) != 1) {
        throw std::runtime_error("the secure random source failed");
      }
      // Set only after a successful draw: if RAND_bytes fails, the next call still sees the old
      // state and draws again.
      next = 0;
      forks_seen = now;
    }
    // Points into the buffer (index 2 gives bytes 24 to 35) and is overwritten by a later draw, so
    // Seal copies it while holding the lock.
    return nonces.data() + kNonceBytes * next++;
  }
};

PlainSecrets& PlainSecrets::Instance() {
  static PlainSecrets instance;
  return instance;
}

SubscriptionSecrets::SubscriptionSecrets(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

SubscriptionSecrets::~SubscriptionSecrets() { OPENSSL_cleanse(key_.data(), key_.size()); }

bool SubscriptionSecrets::IsSealed(std::string_view text) {
  if (!text.starts_with(kPrefix)) return false;
  const auto block = Base64::Decode(text.substr(kPrefix.size()));
  // Looks at the shape only and needs no key: 12 + 16 = 28 bytes is the sealed form of an empty
  // text.
  return block && block->size() >= kNonceBytes + kTagBytes;
}

const std::array<std::uint8_t, 32>& SubscriptionSecrets::Key() {
  std::lock_guard lock(mutex_);
  if (failure_) std::rethrow_exception(failure_);
  if (!loaded_) {
    try {
      key_ = LoadOrCreate();
      loaded_ = true;
    } catch (...) {
      failure_ = std::current_exception();
      throw;
    }
  }
  // The reference outlives the lock. That works because `key_` is written once, before `loaded_`
  // is set, and then stays unchanged until the destructor wipes it.
  return key_;
}

std::array<std::uint8_t, 32> SubscriptionSecrets::LoadOrCreate() {
  auto text = host::ReadPrivateFile(key_file_);
  if (!text) {
    const auto fresh = RandomBytes(kSecretKeyBytes);
    const auto encoded = Base64::Encode(fresh);
    if (!key_file_.parent_path().empty()) std::filesystem::create_directories(key_file_.parent_path());
    // The fresh key counts only if this call created the file. Otherwise values would be sealed
    // under a key that is on no disk and could not be opened after a restart.
    if (host::CreatePrivateFile(key_file_, encoded)) {
      std::array<std::uint8_t, 32> key{};
      std::memcpy(key.data(), fresh.data(), key.size());
      return key;
    }
    text = host::ReadPrivateFile(key_file_);  // another process made it first: use theirs
    if (!text) ThrowErrno("could not open", key_file_);
  }
  const auto bytes = Base64::Decode(host::TrimAsciiWhiteSpace(*text));
  // Exactly 32 bytes are required, which the memcpy below relies on. The file is not replaced,
  // since a new key could not open values sealed under the old one.
  if (!bytes || bytes->size() != kSecretKeyBytes) {
    host::LogLine(
        "[secrets] the key file is there but says nothing this build understands; it is left where it is and "
        "this run seals nothing");
    throw UnreadableKeyException(key_file_);
  }
  std::array<std::uint8_t, 32> key{};
  std::memcpy(key.data(), bytes->data(), key.size());
  return key;
}

std::string SubscriptionSecrets::Seal(std::string_view text) {
  if (text.empty()) return {};
  // Makes sealing repeatable without nesting. A bare "sealed.v1." fails IsSealed, so it is sealed
  // like any text and Open gives it back whole.
  if (IsSealed(text)) return std::string(text);
  // OpenSSL takes lengths as int; half the maximum keeps the casts valid with room for nonce and
  // tag.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / 2)) {
    throw std::length_error("value too long to seal");
  }
  const auto& key = Key();
  // Three bytes of text make a block of 12 + 3 + 16 = 31 bytes.
  std::vector<std::uint8_t> block(kNonceBytes + text.size() + kTagBytes);
  {
    std::lock_guard lock(sealing_mutex_);
    if (!sealing_) {
      static std::once_flag counting;
      std::call_once(counting, [] { ::pthread_atfork(nullptr, nullptr, CountFork); });
      auto fresh = std::make_unique<Sealing>();
      fresh->cipher.reset(EVP_CIPHER_CTX_new());
      // The cipher must be chosen before the nonce length, and the length set before a nonce is
      // given. Only a fully set up context is moved into `sealing_`.
      if (!fresh->cipher ||
          EVP_EncryptInit_ex(fresh->cipher.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
          EVP_CIPHER_CTX_ctrl(fresh->cipher.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
          EVP_EncryptInit_ex(fresh->cipher.get(), nullptr, nullptr, key.data(), nullptr) != 1) {
        throw std::runtime_error("sealing failed");
      }
      sealing_ = std::move(fresh);
    }
    EVP_CIPHER_CTX* ctx = sealing_->cipher.get();
    std::memcpy(block.data(), sealing_->Nonce(), kNonceBytes);
    int written = 0;
    int final_written = 0;
    // Passing just a nonce starts a new message and keeps the key already set. GCM output is as
    // long as its input, so the tag's place follows from the text size.
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, block.data()) != 1 ||
        EVP_EncryptUpdate(ctx, block.data() + kNonceBytes, &written, reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, block.data() + kNonceBytes + written, &final_written) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                            block.data() + kNonceBytes + text.size()) != 1) {
      sealing_.reset();  // set up afresh next time rather than trust a context in an unknown state
      throw std::runtime_error("sealing failed");
    }
  }
  return std::string(kPrefix) + Base64::Encode(block);
}

std::string SubscriptionSecrets::Open(std::string_view text) {
  if (text.empty()) return {};
  if (!text.starts_with(kPrefix)) return std::string(text);
  const auto block = Base64::Decode(text.substr(kPrefix.size()));
  if (!block || block->size() < kNonceBytes + kTagBytes) return {};
  if (block->size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / 2)) return {};
  // Asked for only after the shape checks, so plain or malformed values never touch the key file.
  const auto& key = Key();
  const std::size_t cipher_bytes = block->size() - kNonceBytes - kTagBytes;
  std::string plain(cipher_bytes, '\0');
  std::array<std::uint8_t, kTagBytes> tag{};
  std::memcpy(tag.data(), block->data() + kNonceBytes + cipher_bytes, kTagBytes);
  Cipher ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_written = 0;
  // The tag has to be set before the final call, which is the one that verifies it. Until that
  // succeeds the bytes in `plain` are unauthenticated, hence the wipe on failure.
  const bool opened =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), block->data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                        block->data() + kNonceBytes, static_cast<int>(cipher_bytes)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written, &final_written) == 1;
  if (!opened) {
    OPENSSL_cleanse(plain.data(), plain.size());
    host::LogLine("[secrets] a stored subscription password could not be opened with this key file");
    return {};
  }
  return plain;
}

}  // namespace morvanta::security
