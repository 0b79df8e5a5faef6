#pragma once
// Signed local URLs. The front end is never handed a provider address: every live playlist,
// segment and downloaded-file link it gets is a local URL carrying the value it stands for, an
// expiry ("e", Unix seconds) and a token ("t", 64 lower-case hex digits of HMAC-SHA256 over
// "<value>|<expiry>", keyed with the text of the "token_secret" setting). Proxy URLs also carry
// the provider address as "u", its UTF-8 bytes in base64url without padding.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <atomic>
#include <string>
#include <string_view>

#include "data/database.h"
#include "host/clock.h"
#include "security/crypto.h"

namespace morvanta::live {

struct SignedToken {
  std::string token;  // 64 lower-case hexadecimal characters
  int64_t expiry = 0;  // Unix seconds
  bool operator==(const SignedToken&) const = default;
};

class IStreamTokenSigner {
 public:
  static constexpr int32_t kDefaultLifetimeSeconds = 14400;

  virtual ~IStreamTokenSigner() = default;
  // Signs `value` until now + `lifetime_seconds` (default 4 h). Throws std::runtime_error when
  // the secret cannot be read; once that failed, every later Sign and Verify throws the same.
  virtual SignedToken Sign(std::string_view value, std::optional<int32_t> lifetime_seconds = std::nullopt) = 0;
  // True when `token` is the token of (`value`, `expiry`) and the current second is not past
  // `expiry`. Never fails on bad input (a missing, malformed or upper-case token gives false);
  // throws only when the secret cannot be read.
  virtual bool Verify(std::string_view value, int64_t expiry, std::optional<std::string_view> token) = 0;
  // The "u" form of an address: base64url of its UTF-8 bytes without padding.
  virtual std::string EncodeUrl(std::string_view address) const = 0;
  // The address back from its "u" form (padding and the "+"/"/" alphabet are accepted too);
  // bytes that are not UTF-8 become U+FFFD. Throws std::invalid_argument on text that is not
  // base64url.
  virtual std::string DecodeUrl(std::string_view encoded) const = 0;
};

class StreamTokenSigner final : public IStreamTokenSigner {
 public:
  using SecretReader = std::function<std::string()>;

  // Reads "token_secret" from the database on first use.
  StreamTokenSigner(const data::Database& database, const host::IClock& clock);
  // Signs with `secret` as given; never touches a database.
  StreamTokenSigner(std::string secret, const host::IClock& clock);
  // Reads the secret with `reader` on first use (the database form goes through this).
  StreamTokenSigner(SecretReader reader, const host::IClock& clock);

  SignedToken Sign(std::string_view value, std::optional<int32_t> lifetime_seconds = std::nullopt) override;
  bool Verify(std::string_view value, int64_t expiry, std::optional<std::string_view> token) override;
  std::string EncodeUrl(std::string_view address) const override;
  std::string DecodeUrl(std::string_view encoded) const override;

  // The message of the failure when "token_secret" is missing or empty.
  static constexpr std::string_view kSecretMissing =
      "'token_secret' is missing from the config table; migrations run before any URL is signed";

 private:
  const security::HmacSha256Key& Key();
  std::string Compute(std::string_view value, int64_t expiry);

  SecretReader reader_;
  const host::IClock& clock_;
  std::mutex load_mutex_;
  std::atomic<bool> loaded_{false};
  std::unique_ptr<security::HmacSha256Key> key_;  // keyed with the secret once it is read
  std::exception_ptr failure_;
};

// The two proxy URLs that stand in rewritten playlists for provider addresses, and the loopback
// origin. `origin` is scheme, host and port of the local server without a trailing "/". Only
// http and https addresses are signed: any other address gives none, so it is never fetched.
class ProxyAddress {
 public:
  enum class Route { kSegment, kVariant };
  // The value a proxy URL's token signs: the route's own name ("segment" or "variant"), "|" and
  // the "u" text, so that a token is accepted only by the route it was made for.
  static std::string SignedValue(Route route, std::string_view u);
  // "{origin}/api/streams/segment?u={u}&e={e}&t={t}".
  static std::optional<std::string> ForSegment(IStreamTokenSigner& signer, std::string_view origin,
                                               std::string_view address);
  // "{origin}/api/streams/variant.m3u8?u={u}&e={e}&t={t}".
  static std::optional<std::string> ForPlaylist(IStreamTokenSigner& signer, std::string_view origin,
                                                std::string_view address);
  // The address mapper of the live routes: ForPlaylist for an address that points at a playlist
  // (PlaylistRewriter::PointsAtPlaylist), ForSegment for any other.
  static std::optional<std::string> ForAddress(IStreamTokenSigner& signer, std::string_view origin,
                                               std::string_view address);
  // "http://127.0.0.1:{port}".
  static std::string Of(int port);
};

}  // namespace morvanta::live
