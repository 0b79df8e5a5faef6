/*
 * Signs values together with an expiry and builds proxy addresses that carry the encoded target,
 * the expiry and the token. The target is written as base64url, prefixed with its route and signed
 * in that form; Verify recomputes the digest, so it needs exactly the value and expiry that were
 * signed. The HMAC key is made at the first signing or check that needs it, and the outcome, key
 * or failure, is shared by later calls on the same signer.
 */
#include "live/stream_token_signer.h"

#include <stdexcept>

#include "contract/unicode_text.h"
#include "data/config_store.h"
#include "host/uri_reference.h"
#include "live/playlist_rewriter.h"
#include "security/crypto.h"

namespace morvanta::live {
namespace {

// A character's position is its six-bit value; SextetOf must stay the inverse of this table.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int SextetOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  // Both the URL-safe and the standard characters are understood, so text from either alphabet
  // decodes, although EncodeUrl writes only the former.
  if (c == '-' || c == '+') return 62;
  if (c == '_' || c == '/') return 63;
  return -1;
}

bool IsLowerHex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::string> Proxied(IStreamTokenSigner& signer, std::string_view origin, ProxyAddress::Route route,
                                   std::string_view address) {
  if (!host::IsHttpAddress(address)) return std::nullopt;
  const std::string_view path =
      route == ProxyAddress::Route::kSegment ? "/api/streams/segment" : "/api/streams/variant.m3u8";
  const std::string u = signer.EncodeUrl(address);
  // The encoded text is signed, not the address itself, so a token can be checked before anything
  // is decoded.
  const SignedToken signed_u = signer.Sign(ProxyAddress::SignedValue(route, u));
  std::string out;
  // The spare 96 characters suffice: three parameter names take 9, the token 64 and an expiry at
  // most 20, together 93.
  out.reserve(origin.size() + path.size() + u.size() + 96);
  // The encoded address needs no percent-escaping, since its alphabet has only letters, digits,
  // "-" and "_".
  out.append(origin).append(path).append("?u=").append(u);
  out.append("&e=").append(std::to_string(signed_u.expiry)).append("&t=").append(signed_u.token);
  return out;
}

std::string ReadSecretFrom(const data::Database& database) {
  auto connection = database.Open();
  auto secret = data::ConfigStore::Get(connection, "token_secret");
  if (!secret || secret->empty()) throw std::runtime_error(std::string(StreamTokenSigner::kSecretMissing));
  return *secret;
}

}  // namespace

// Only a reference to the database is captured and it is first used when the key is needed, so the
// database must outlive that moment.
StreamTokenSigner::StreamTokenSigner(const data::Database& database, const host::IClock& clock)
    : StreamTokenSigner(SecretReader([&database] { return ReadSecretFrom(database); }), clock) {}

StreamTokenSigner::StreamTokenSigner(std::string secret, const host::IClock& clock)
    : StreamTokenSigner(SecretReader([secret = std::move(secret)] {
                          // An empty secret is reported at the first use of the key, not by the
                          // constructor.
                          if (secret.empty()) throw std::runtime_error(std::string(kSecretMissing));
                          return secret;
                        }),
                        clock) {}

StreamTokenSigner::StreamTokenSigner(SecretReader reader, const host::IClock& clock)
    : reader_(std::move(reader)), clock_(clock) {}

const security::HmacSha256Key& StreamTokenSigner::Key() {
  if (!loaded_.load(std::memory_order_acquire)) {
    // Concurrent first callers wait here for the one read and share its outcome.
    std::lock_guard lock(load_mutex_);
    // Checked again under the lock, because another caller may have finished loading while this
    // one waited.
    if (!loaded_.load(std::memory_order_relaxed)) {
      try {
        std::string secret = reader_();
        key_ = std::make_unique<security::HmacSha256Key>(security::AsBytes(secret));
        security::SecureErase(secret);
      } catch (...) {
        // The failure is kept for the signer's lifetime and thrown again at each later use of the
        // key; the secret is not read a second time.
        failure_ = std::current_exception();
      }
      // Set after success and failure alike, and last: the release store makes key_ and failure_
      // visible to callers that skip the lock.
      loaded_.store(true, std::memory_order_release);
    }
  }
  if (failure_) std::rethrow_exception(failure_);
  return *key_;
}

std::string StreamTokenSigner::Compute(std::string_view value, int64_t expiry) {
  const security::HmacSha256Key& key = Key();
  // The digest covers "value|expiry", for example "segment|TWFu|1000", so changing the expiry in
  // an address invalidates its token.
  std::string message(value);
  message.push_back('|');
  message.append(std::to_string(expiry));
  return security::Hex(key.Digest(message));
}

SignedToken StreamTokenSigner::Sign(std::string_view value, std::optional<int32_t> lifetime_seconds) {
  // The sum is made in 64 bits, so no 32-bit lifetime can overflow it at real clock times; a
  // negative one gives a token that has already expired.
  const int64_t expiry = clock_.UnixSeconds() + lifetime_seconds.value_or(kDefaultLifetimeSeconds);
  return {Compute(value, expiry), expiry};
}

bool StreamTokenSigner::Verify(std::string_view value, int64_t expiry, std::optional<std::string_view> token) {
  if (!token || token->empty()) return false;
  // The expiry second itself still counts: an expiry of 1000 passes at 1000 and is refused at
  // 1001.
  if (clock_.UnixSeconds() > expiry) return false;
  // This comes before the form check, so an unreadable secret throws even for a malformed token,
  // while missing, empty and expired ones answer false without the key.
  const std::string expected = Compute(value, expiry);
  // Only the exact form is accepted: 64 lower-case hex digits, compared in constant time.
  if (!IsLowerHex64(*token)) return false;
  return security::ConstantTimeEquals(security::AsBytes(expected), security::AsBytes(*token));
}

std::string StreamTokenSigner::EncodeUrl(std::string_view address) const {
  std::string out;
  out.reserve((address.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(address[at]); };
  for (; i + 3 <= address.size(); i += 3) {
    // Three bytes form 24 bits, read as four sextets from the top: "Man" gives 19, 22, 5 and 46,
    // which is "TWFu".
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One leftover byte needs two characters and two need three, with the unused low bits zero: "M"
  // becomes "TQ" and "Ma" becomes "TWE". No padding is written.
  const std::size_t left = address.size() - i;
  if (left == 1) {
    const unsigned v = byte(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (left == 2) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::string StreamTokenSigner::DecodeUrl(std::string_view encoded) const {
  // Missing padding is added as needed; the padded text must then be standard base64: data
  // whose length is not 1 modulo 4, followed by exactly the padding that length calls for.
  std::size_t data_length = encoded.size();
  while (data_length > 0 && encoded[data_length - 1] == '=') --data_length;
  // Counts the padding given plus what would fill the last group of four. "TQ=" has 1 and gains 1,
  // the 2 it needs; "TWFu=" reaches 4 where 0 is due and is refused.
  const std::size_t padding = encoded.size() - data_length + (4 - encoded.size() % 4) % 4;
  if (data_length % 4 == 1 || padding != (4 - data_length % 4) % 4)
    throw std::invalid_argument("The address is not base64url text");
  std::string bytes;
  bytes.reserve(data_length * 3 / 4);
  unsigned accumulator = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_length; ++i) {
    const int sextet = SextetOf(encoded[i]);
    if (sextet < 0) throw std::invalid_argument("The address is not base64url text");
    // At most 6 bits wait from earlier characters, so with the new 6 a mask of 12 bits loses
    // nothing and keeps the value from growing.
    accumulator = ((accumulator << 6) | static_cast<unsigned>(sextet)) & 0xFFFu;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((accumulator >> bits) & 0xFF));
    }
  }
  return contract::UnicodeText::ToValidUtf8(bytes);
}

std::optional<std::string> ProxyAddress::ForSegment(IStreamTokenSigner& signer, std::string_view origin,
                                                    std::string_view address) {
  return Proxied(signer, origin, Route::kSegment, address);
}

std::optional<std::string> ProxyAddress::ForPlaylist(IStreamTokenSigner& signer, std::string_view origin,
                                                     std::string_view address) {
  return Proxied(signer, origin, Route::kVariant, address);
}

std::optional<std::string> ProxyAddress::ForAddress(IStreamTokenSigner& signer, std::string_view origin,
                                                    std::string_view address) {
  // The route is chosen from the address alone, before anything is fetched; either way an address
  // that is not http(s) gives no result.
  return PlaylistRewriter::PointsAtPlaylist(address) ? ForPlaylist(signer, origin, address)
                                                     : ForSegment(signer, origin, address);
}

std::string ProxyAddress::SignedValue(Route route, std::string_view u) {
  // The route is part of the signed text, so a token issued for a segment does not verify for a
  // playlist with the same encoded address.
  std::string value(route == Route::kSegment ? "segment|" : "variant|");
  value.append(u);
  return value;
}

// The origin names the loopback interface, so addresses built on it work only on the same machine.
std::string ProxyAddress::Of(int port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace morvanta::live
