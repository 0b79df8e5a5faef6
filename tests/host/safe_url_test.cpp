#include "host/safe_url.h"

#include <gtest/gtest.h>

namespace morvanta::host {
namespace {

constexpr std::string_view kDots = "\xE2\x80\xA6";

std::string WithDots(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '~') out += kDots;
    else out.push_back(c);
  }
  return out;
}

TEST(SafeUrl, KeepsSchemeHostAndLastSegmentOnly) {
  struct Case {
    std::optional<std::string_view> address;
    std::string_view logged;  // "~" stands for "…"
  };
  const Case cases[] = {
      {"http://tv.example:8080/player_api.php?username=alice&password=s3cret", "http://tv.example/player_api.php"},
      {"http://alice:s3cret@TV.Example:8080/live/alice/s3cret/7.m3u8?token=abc#frag", "http://tv.example/~/7.m3u8"},
      {"https://tv.example/", "https://tv.example/"},
      {"https://tv.example", "https://tv.example/"},
      {"https://tv.example//a//", "https://tv.example/a"},
      {"http://[::1]:9000/x/y", "http://[::1]/~/y"},
      {"  http://tv.example/a  ", "http://tv.example/a"},
      {"abc", "(unreadable address)"},
      {"http://", "(unreadable address)"},
      {"http://tv example/a", "(unreadable address)"},
      {"   ", "(none)"},
      {"\xC2\xA0\xE3\x80\x80\t", "(none)"},
      {"", "(none)"},
      {std::nullopt, "(none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeUrl::ForLog(c.address), WithDots(c.logged)) << c.address.value_or("(none)");
}

TEST(SafeUrl, HidesALastSegmentEqualToTheAccountsCredentials) {
  struct Case {
    std::string_view address, logged;
  };
  const Case cases[] = {
      {"http://tv.example/alice/s3cret", "http://tv.example/~/~"},
      {"http://tv.example/s3cret", "http://tv.example/~"},
      {"http://tv.example/live/alice", "http://tv.example/~/~"},
      {"http://tv.example/live/al%20ice/p%2Fss%3F%23", "http://tv.example/~/~"},
      {"http://tv.example/live/alice/s3cret/7.ts", "http://tv.example/~/7.ts"},
      {"http://tv.example/live/S3CRET", "http://tv.example/~/S3CRET"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeUrl::ForLog(c.address, {"alice", "s3cret", "al ice", "p/ss?#"}), WithDots(c.logged)) << c.address;
  }
  // An empty credential hides nothing.
  EXPECT_EQ(SafeUrl::ForLog("http://tv.example/a", {"", ""}), "http://tv.example/a");
}

TEST(SafeUrl, ScrubTextRewritesEveryAddressInALine) {
  EXPECT_EQ(SafeUrl::ScrubText("Opening 'http://tv.example:80/live/u/p/1.ts?t=1' for reading"),
            WithDots("Opening 'http://tv.example/~/1.ts' for reading"));
  EXPECT_EQ(SafeUrl::ScrubText("a https://x.example/a/b and rtmp://y.example/k end"),
            WithDots("a https://x.example/~/b and rtmp://y.example/k end"));
  EXPECT_EQ(SafeUrl::ScrubText("from http://tv.example/u/secret", {"u", "secret"}),
            WithDots("from http://tv.example/~/~"));
  EXPECT_EQ(SafeUrl::ScrubText("-http://tv.example/a/b"), WithDots("-http://tv.example/~/b"));
  EXPECT_EQ(SafeUrl::ScrubText("no address :// here"), "no address :// here");
  EXPECT_EQ(SafeUrl::ScrubText(""), "");
}

}  // namespace
}  // namespace morvanta::host
