/*
 * Exercises the signing of proxied stream addresses from end to end. An address is encoded as
 * base64url text, that text is signed together with an expiry, and ProxyAddress puts the text,
 * expiry and token into a local URL as u, e and t. Verify recomputes the token from the same value
 * and expiry, so a signer holding the same secret accepts it. The secret comes from a string, a
 * reader function or the config table. A hand-moved clock makes expiries, and so tokens,
 * repeatable.
 */
#include "live/stream_token_signer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "data/config_store.h"
#include "live_proxy_test_support.h"

namespace morvanta::live {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(StreamTokenSigner, TokenIsHmacOverValueAndExpiryKeyedWithTheSecretText) {
  host::ManualClock clock;  // 1,700,000,000
  StreamTokenSigner signer{std::string(kSecret), clock};
  const SignedToken signed_value = signer.Sign("aHR0cDovL3gveS50cw");
  // Without a lifetime argument a token lasts 14'400 seconds, four hours from the clock's
  // 1'700'000'000.
  EXPECT_EQ(signed_value.expiry, 1'700'014'400);
  // Computed independently with the 64 characters of the secret as the key (not hex-decoded).
  EXPECT_EQ(signed_value.token, "58dd528040dd2a7ba5048faf80dd1de1bcd3ba41df7a51e3db06efff8b237f02");
  EXPECT_EQ(signer.Sign("v", 60).expiry, 1'700'000'060);
}

TEST(StreamTokenSigner, VerifiesOnlyTheExactTokenUntilTheEndOfItsExpirySecond) {
  host::ManualClock clock;
  StreamTokenSigner signer{std::string(kSecret), clock};
  const auto [token, expiry] = signer.Sign("value", 10);
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string altered = token;
  // The digit is swapped for one that is certain to differ, so the altered token keeps its length
  // and stays valid hex; only the comparison can refuse it.
  altered[5] = altered[5] == '0' ? '1' : '0';
  struct Case {
    std::string_view name, value;
    int64_t expiry;
    std::optional<std::string> token;
    bool valid;
  };
  // Each refused row changes one thing from the signed row. The token is compared as exact
  // lower-case text, so the same digits in upper case fail, and 63 or 65 characters fail as well.
  const Case cases[] = {
      {"as signed", "value", expiry, token, true},
      {"value altered", "valuf", expiry, token, false},
      {"expiry altered", "value", expiry + 1, token, false},
      {"token altered", "value", expiry, altered, false},
      {"upper-case hex", "value", expiry, upper, false},
      {"token cut short", "value", expiry, token.substr(0, 63), false},
      {"token too long", "value", expiry, token + "0", false},
      {"empty token", "value", expiry, std::string(), false},
      {"no token", "value", expiry, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const std::optional<std::string_view> t = c.token ? std::optional<std::string_view>(*c.token) : std::nullopt;
    EXPECT_EQ(signer.Verify(c.value, c.expiry, t), c.valid) << c.name;
  }
  // Expiry is compared in whole seconds: signed for 10 seconds, the token still holds at 10.999 s
  // and fails at 11.000 s.
  clock.Advance(10s);  // the very second of the expiry
  EXPECT_TRUE(signer.Verify("value", expiry, token));
  clock.Advance(999ms);
  EXPECT_TRUE(signer.Verify("value", expiry, token));
  clock.Advance(1ms);
  EXPECT_FALSE(signer.Verify("value", expiry, token));
}

TEST(StreamTokenSigner, EncodesAddressesAsUnpaddedBase64UrlAndBack) {
  host::ManualClock clock;
  StreamTokenSigner signer{std::string(kSecret), clock};
  // The first three addresses are 13, 12 and 11 bytes long, covering each remainder modulo 3 and
  // thus each length of final group that unpadded base64 can have. The fourth adds multi-byte
  // UTF-8 text.
  const std::string addresses[] = {"http://x/y.ts", "http://x/y.t", "http://x/y.", "http://tv.example/kanal/çay-ü.m3u8?a=b&c=>>~",
                                   ""};
  for (const auto& address : addresses) {
    const std::string u = signer.EncodeUrl(address);
    EXPECT_EQ(u.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos)
        << u;
    EXPECT_EQ(signer.DecodeUrl(u), address);
  }
  EXPECT_EQ(signer.EncodeUrl("http://x/y.ts"), "aHR0cDovL3gveS50cw");
  struct Case {
    std::string_view encoded;
    std::optional<std::string_view> decoded;  // none: refused
  };
  // Decoding accepts more than encoding produces: missing, partial or full padding and both
  // alphabets. It refuses five characters, since a single left-over character holds only 6 bits,
  // as well as padding in the middle, too much padding, spaces and foreign characters.
  const Case cases[] = {
      {"aHR0cDovL3gveS50cw==", "http://x/y.ts"},  // padding kept
      {"aHR0cDovL3gveS50cw=", "http://x/y.ts"},   // padding cut short
      {"Pj5-", ">>~"},
      {"Pj5+", ">>~"},  // standard alphabet
      {"P_8", "?\xEF\xBF\xBD"},  // 0x3F 0xFF: invalid UTF-8 becomes U+FFFD
      {"abcde", std::nullopt},
      {"ab=c", std::nullopt},
      {"ab===", std::nullopt},
      {"a b", std::nullopt},
      {"a*", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.decoded) {
      EXPECT_EQ(signer.DecodeUrl(c.encoded), *c.decoded) << c.encoded;
    } else {
      EXPECT_THROW(signer.DecodeUrl(c.encoded), std::invalid_argument) << c.encoded;
    }
  }
}

TEST(StreamTokenSigner, ReadsTheSecretOnceForConcurrentFirstCallersAndKeepsAFailure) {
  host::ManualClock clock;
  std::atomic<int> reads{0};
  StreamTokenSigner signer{StreamTokenSigner::SecretReader([&] {
                             ++reads;
                             // The pause keeps the first read open long enough for the other
                             // threads to arrive during it; without it they might run one after
                             // another and prove nothing about concurrent callers.
                             std::this_thread::sleep_for(50ms);
                             return std::string(kSecret);
                           }),
                           clock};
  std::vector<std::string> tokens(8);
  {
    // Leaving this block joins the threads, so the count and the tokens are read only after all
    // writes are done. Each thread writes its own element of the vector.
    std::vector<std::jthread> callers;
    for (auto& token : tokens) callers.emplace_back([&] { token = signer.Sign("same").token; });
  }
  EXPECT_EQ(reads.load(), 1);
  for (const auto& token : tokens) EXPECT_EQ(token, tokens.front());

  std::atomic<int> failing_reads{0};
  StreamTokenSigner failing{StreamTokenSigner::SecretReader([&]() -> std::string {
                              ++failing_reads;
                              throw std::runtime_error("disk gone");
                            }),
                            clock};
  EXPECT_THROW(failing.Sign("x"), std::runtime_error);
  // A failed read is remembered: this call throws the same kind of error, not false, and the
  // counter stays at 1.
  EXPECT_THROW(failing.Verify("x", 2'000'000'000, "0"), std::runtime_error);
  EXPECT_EQ(failing_reads.load(), 1);
}

TEST(StreamTokenSigner, ReadsTheSecretFromTheConfigTable) {
  MigratedDatabase database;
  host::ManualClock clock;
  StreamTokenSigner signer{database.db, clock};
  const auto signed_value = signer.Sign("value");
  StreamTokenSigner same{*data::ConfigStore::Get(database.db, "token_secret"), clock};
  EXPECT_TRUE(same.Verify("value", signed_value.expiry, signed_value.token));

  data::ConfigStore::Set(database.db, "token_secret", "");
  // A new signer is needed to see the changed table, because a signer reads its secret only once.
  StreamTokenSigner empty{database.db, clock};
  try {
    empty.Sign("value");
    ADD_FAILURE() << "signed without a secret";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), StreamTokenSigner::kSecretMissing);
  }
}

TEST(ProxyAddress, SignsOnlyHttpAddressesIntoTheTwoProxyRoutes) {
  host::ManualClock clock;
  StreamTokenSigner signer{std::string(kSecret), clock};
  const std::string origin = ProxyAddress::Of(8765);
  EXPECT_EQ(origin, "http://127.0.0.1:8765");
  const auto segment = ProxyAddress::ForSegment(signer, origin, "http://x/y.ts");
  // The clock does not move in this test, so signing again here gives the same expiry and
  // therefore the same token as the one inside the URL.
  const auto expected_token = signer.Sign("segment|aHR0cDovL3gveS50cw").token;
  EXPECT_EQ(segment, "http://127.0.0.1:8765/api/streams/segment?u=aHR0cDovL3gveS50cw&e=1700014400&t=" + expected_token);
  // The playlist route is chosen by the extension of the path, ignoring case and the query.
  // Finding the route at origin.size() shows that it follows the origin directly.
  EXPECT_EQ(ProxyAddress::ForAddress(signer, origin, "https://x/a/B.M3U8?x=1")->find("/api/streams/variant.m3u8?u="),
            origin.size());
  // Each route's token signs the route's own name before the address, so it is good on no other.
  const auto variant = ProxyAddress::ForPlaylist(signer, origin, "http://x/y.ts");
  EXPECT_EQ(variant, "http://127.0.0.1:8765/api/streams/variant.m3u8?u=aHR0cDovL3gveS50cw&e=1700014400&t=" +
                         signer.Sign("variant|aHR0cDovL3gveS50cw").token);
  EXPECT_NE(signer.Sign("variant|aHR0cDovL3gveS50cw").token, expected_token);
  EXPECT_EQ(ProxyAddress::ForAddress(signer, origin, "HTTP://x/a/seg.ts")->find("/api/streams/segment?u="),
            origin.size());
  // Any scheme but http and https, or none at all, yields no address instead of a signed one.
  for (std::string_view other : {"file:///etc/passwd", "ftp://x/y.m3u8", "rtmp://x/live", "seg.ts", ""}) {
    EXPECT_EQ(ProxyAddress::ForSegment(signer, origin, other), std::nullopt) << other;
    EXPECT_EQ(ProxyAddress::ForPlaylist(signer, origin, other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace morvanta::live
