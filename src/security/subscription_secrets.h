#pragma once
// Sealing of stored provider secrets (passwords, playlist and guide addresses). A sealed value
// is "sealed.v1." + base64(nonce[12] | AES-256-GCM ciphertext | tag[16]) under a 32-byte key kept
// in its own owner-only key file. Values stored before sealing existed pass through Open unchanged.
#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvanta::security {

class ISubscriptionSecrets {
 public:
  virtual ~ISubscriptionSecrets() = default;
  // The stored form of `text`: the empty text stays empty, an already sealed value is returned
  // as it is, anything else is sealed. Throws UnreadableKeyException (or the I/O failure) when
  // the key is needed and cannot be had.
  virtual std::string Seal(std::string_view text) = 0;
  // The plain value of a stored form: unsealed values pass through unchanged; a sealed value
  // that does not open (damaged, another key) gives the empty text. Throws like Seal when the
  // key is needed and cannot be had.
  virtual std::string Open(std::string_view text) = 0;
};

// The pass-through service for operations that were given no sealing service.
class PlainSecrets final : public ISubscriptionSecrets {
 public:
  std::string Seal(std::string_view text) override { return std::string(text); }
  std::string Open(std::string_view text) override { return std::string(text); }
  // The one shared instance.
  static PlainSecrets& Instance();
};

// The key file exists but does not hold a key this build understands.
class UnreadableKeyException : public std::runtime_error {
 public:
  explicit UnreadableKeyException(const std::filesystem::path& path)
      : std::runtime_error("the key file at " + path.string() + " could not be read"), path_(path) {}
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class SubscriptionSecrets final : public ISubscriptionSecrets {
 public:
  static constexpr std::string_view kPrefix = "sealed.v1.";

  // Touches nothing until a value must be sealed or opened.
  explicit SubscriptionSecrets(std::filesystem::path key_file);
  ~SubscriptionSecrets() override;
  SubscriptionSecrets(const SubscriptionSecrets&) = delete;
  SubscriptionSecrets& operator=(const SubscriptionSecrets&) = delete;

  std::string Seal(std::string_view text) override;
  std::string Open(std::string_view text) override;

  // True when `text` is "sealed.v1." followed by valid base64 of at least nonce plus tag.
  // Anything else, even with the prefix, is a plain value as far as sealing goes.
  static bool IsSealed(std::string_view text);

 private:
  // Loads or creates the key once per process; a failure is kept and thrown again every time.
  const std::array<std::uint8_t, 32>& Key();
  std::array<std::uint8_t, 32> LoadOrCreate();

  // The cipher keyed once and the random nonces drawn ahead, used under `sealing_mutex_`.
  struct Sealing;

  std::filesystem::path key_file_;
  std::mutex mutex_;
  bool loaded_ = false;
  std::exception_ptr failure_;
  std::array<std::uint8_t, 32> key_{};
  std::mutex sealing_mutex_;
  std::unique_ptr<Sealing> sealing_;
};

}  // namespace morvanta::security
