/*
 * Tests how an address typed by a user is classified, and how an account is then confirmed. Read
 * works on text alone: it normalises the address, picks the credentials, and decides between an
 * Xtream account and a plain playlist, or gives nothing when there is no usable host. Verify then
 * takes such a source and asks the provider, here a local fake server, whether the account is
 * authorised.
 */
#include "providers/source_detection.h"

#include <gtest/gtest.h>

#include "host/http_client_factory.h"
#include "providers/provider_identity.h"
#include "support/fake_provider.h"

namespace morvanta::providers {
namespace {

using testing::FakeProvider;
using testing::FakeReply;

// Ending of the playlist addresses that are built from a bare server and credentials. Addresses
// that already have a path keep their own query.
constexpr std::string_view kTail = "&type=m3u_plus&output=mpegts";

TEST(SourceDetector, ReadsWhatKindOfAddressItIs) {
  using K = SourceKind;
  struct Case {
    std::string name, address;
    // nullopt means that no value was passed along with the address; the result then holds an
    // empty string.
    std::optional<std::string_view> user, pass;
    std::optional<DetectedSource> expected;
  };
  // Expected for the first two cases, whose blanks and closing slash must not show in the result.
  const std::string playlist_8080 = "http://example.com:8080/get.php?username=u&password=p" + std::string(kTail);
  const Case cases[] = {
      {"host and port, no scheme", "example.com:8080", "u", "p",
       DetectedSource{K::Xtream, "http://example.com:8080", "u", "p", playlist_8080}},
      {"surrounding blanks", "  example.com:8080/ \n", "u", "p",
       DetectedSource{K::Xtream, "http://example.com:8080", "u", "p", playlist_8080}},
      {"default http port dropped", "example.com:80", "u", "p",
       DetectedSource{K::Xtream, "http://example.com", "u", "p",
                      "http://example.com/get.php?username=u&password=p" + std::string(kTail)}},
      {"default https port dropped", "https://Example.COM:443/", "u", "p",
       DetectedSource{K::Xtream, "https://example.com", "u", "p",
                      "https://example.com/get.php?username=u&password=p" + std::string(kTail)}},
      {"credentials in a get.php link win", "http://h.com/get.php?username=qu&password=qp&type=m3u", "other", "x",
       DetectedSource{K::Xtream, "http://h.com", "qu", "qp", "http://h.com/get.php?username=qu&password=qp&type=m3u"}},
      {"an empty password in the link wins too", "http://h.com/get.php?username=qu&password=", "other", "x",
       DetectedSource{K::Playlist, "http://h.com", "qu", "", "http://h.com/get.php?username=qu&password="}},
      {"player_api under a sub-path", "h.com:2052/panel/x/player_api.php?username=a&password=b", std::nullopt,
       std::nullopt,
       DetectedSource{K::Xtream, "http://h.com:2052", "a", "b",
                      "http://h.com:2052/panel/x/player_api.php?username=a&password=b"}},
      {"capital scheme, odd-case names, decoding", "HTTPS://H.com/Get.PHP?USERNAME=a+b&Password=%41%2F", std::nullopt,
       std::nullopt,
       DetectedSource{K::Xtream, "https://h.com", "a b", "A/", "HTTPS://H.com/Get.PHP?USERNAME=a+b&Password=%41%2F"}},
      {"a name given twice", "http://h.com/get.php?username=a&username=b&password=c", std::nullopt, std::nullopt,
       DetectedSource{K::Xtream, "http://h.com", "a,b", "c", "http://h.com/get.php?username=a&username=b&password=c"}},
      {"bare server without credentials", "http://h.com", std::nullopt, std::nullopt,
       DetectedSource{K::Playlist, "http://h.com", "", "", "http://h.com"}},
      {"only a user name", "http://h.com", "u", std::nullopt,
       DetectedSource{K::Playlist, "http://h.com", "u", "", "http://h.com"}},
      {"another path", "lists.example.org/tv/all.m3u", "u", "p",
       DetectedSource{K::Playlist, "http://lists.example.org", "u", "p", "http://lists.example.org/tv/all.m3u"}},
      {"blank", "   ", "u", "p", std::nullopt},
      {"empty", "", "u", "p", std::nullopt},
      {"no host", "http://", "u", "p", std::nullopt},
      {"an IPv4 address", "127.0.0.1:8080", "u", "p",
       DetectedSource{K::Xtream, "http://127.0.0.1:8080", "u", "p",
                      "http://127.0.0.1:8080/get.php?username=u&password=p" + std::string(kTail)}},
      {"an IPv6 address", "http://[::1]:81/a.m3u", std::nullopt, std::nullopt,
       DetectedSource{K::Playlist, "http://[::1]:81", "", "", "http://[::1]:81/a.m3u"}},
      {"underscores and a final dot", "http://tv_1.example.com./a.m3u", std::nullopt, std::nullopt,
       DetectedSource{K::Playlist, "http://tv_1.example.com.", "", "", "http://tv_1.example.com./a.m3u"}},
      // Addresses whose host is not a host name cannot be read.
      {"a quote", "\"", "u", "p", std::nullopt},
      {"a dotted capital I", "\u0130", "u", "p", std::nullopt},
      {"an emoji", "\U0001F600", std::nullopt, std::nullopt, std::nullopt},
      {"a right-to-left mark", "\u202E", "u", "p", std::nullopt},
      {"a host of 64 KiB", std::string(65536, 'a'), "u", "p", std::nullopt},
      {"a label of 64 letters", std::string(64, 'a') + ".com", "u", "p", std::nullopt},
      {"an empty label", "a..com", "u", "p", std::nullopt},
      {"brackets without an address", "http://[zz]/", "u", "p", std::nullopt},
  };
  // The case name is printed on a mismatch, because the odd addresses would be hard to recognise
  // in the output.
  for (const auto& c : cases) EXPECT_EQ(SourceDetector::Read(c.address, c.user, c.pass), c.expected) << c.name;

  // Closing slashes go, and the credentials are percent-encoded: the blank becomes %20, and "&",
  // "/", "=" and "?" become %26, %2F, %3D and %3F. Unencoded, the "&" would end the password
  // early.
  EXPECT_EQ(SourceDetector::PlaylistFor("http://h.com//", "a b", "p&/=?"),
            "http://h.com/get.php?username=a%20b&password=p%26%2F%3D%3F" + std::string(kTail));
}

TEST(SourceDetector, VerifiesOnlyAnAuthorisedAccount) {
  FakeProvider provider;
  provider.ServeXtream("john", "secret");
  host::HttpClientFactory factory;
  // Done before the client is created from the factory by name.
  ProviderIdentity::ConfigureClients(factory);
  XtreamApi api(factory.CreateClient(host::HttpClientNames::kXtreamApi));
  auto source = SourceDetector::Read(provider.BaseUrl(), "john", "secret").value();

  const auto user_info = SourceDetector::Verify(api, source, {});
  ASSERT_TRUE(user_info.has_value());
  // The login was "john", so "testuser" shows that the returned object comes from the provider's
  // answer and not from the credentials sent.
  EXPECT_EQ((*user_info)["username"], "testuser");
  EXPECT_EQ(provider.LastRequest().QueryValue("action"), "get_account_info");

  struct Case {
    std::string name;
    FakeReply reply;
    bool confirmed;
  };
  // An account is confirmed by auth equal to 1, as a number or as text. Other numbers, a missing
  // auth, an array where an object belongs and an error status all count as not confirmed.
  const Case cases[] = {
      {"auth as text", FakeReply::Json(R"({"user_info":{"auth":"1"}})"), true},
      {"auth 0", FakeReply::Json(R"({"user_info":{"auth":0}})"), false},
      {"auth 2", FakeReply::Json(R"({"user_info":{"auth":2}})"), false},
      {"no auth", FakeReply::Json(R"({"user_info":{}})"), false},
      {"user_info not an object", FakeReply::Json(R"({"user_info":[{"auth":1}]})"), false},
      {"an array", FakeReply::Json(R"([{"user_info":{"auth":1}}])"), false},
      {"401", FakeReply::Status(401), false},
  };
  for (const auto& c : cases) {
    // Set right before the Verify call that is to receive it, so each case gets its own reply.
    provider.InjectFault("/player_api.php", c.reply);
    EXPECT_EQ(SourceDetector::Verify(api, source, {}).has_value(), c.confirmed) << c.name;
  }

  // Same credentials, but a port where nothing listens: a failed connection must give nullopt and
  // not an exception.
  source.server_url = "http://127.0.0.1:" + std::to_string(FakeProvider::UnusedPort());
  EXPECT_EQ(SourceDetector::Verify(api, source, {}), std::nullopt);
}

}  // namespace
}  // namespace morvanta::providers
