#include "host/uri_reference.h"

#include <gtest/gtest.h>

namespace morvanta::host {
namespace {

constexpr std::string_view kNone = "(none)";

TEST(UriReference, ResolvesReferencesAgainstABase) {
  struct Case {
    std::string_view base, reference, expected;
  };
  // The normal examples of RFC 3986 section 5.4 first, then what provider playlists hold.
  const std::string_view rfc = "http://a/b/c/d;p?q";
  const Case cases[] = {
      {rfc, "g:h", "g:h"},
      {rfc, "g", "http://a/b/c/g"},
      {rfc, "./g", "http://a/b/c/g"},
      {rfc, "g/", "http://a/b/c/g/"},
      {rfc, "/g", "http://a/g"},
      {rfc, "//g", "http://g/"},
      {rfc, "?y", "http://a/b/c/d;p?y"},
      {rfc, "g?y", "http://a/b/c/g?y"},
      {rfc, "#s", "http://a/b/c/d;p?q#s"},
      {rfc, "g#s", "http://a/b/c/g#s"},
      {rfc, ";x", "http://a/b/c/;x"},
      {rfc, "", "http://a/b/c/d;p?q"},
      {rfc, ".", "http://a/b/c/"},
      {rfc, "./", "http://a/b/c/"},
      {rfc, "..", "http://a/b/"},
      {rfc, "../g", "http://a/b/g"},
      {rfc, "../..", "http://a/"},
      {rfc, "../../g", "http://a/g"},
      {rfc, "../../../g", "http://a/g"},
      {rfc, "/./g", "http://a/g"},
      {rfc, "g.", "http://a/b/c/g."},
      {rfc, "..g", "http://a/b/c/..g"},
      {rfc, "./g/.", "http://a/b/c/g/"},
      {rfc, "g/../h", "http://a/b/c/h"},
      {"http://tv.example:8080/live/u/p/1.m3u8", "seg-1.ts", "http://tv.example:8080/live/u/p/seg-1.ts"},
      {"http://tv.example/a/b/index.m3u8", "../c/seg.ts?t=1", "http://tv.example/a/c/seg.ts?t=1"},
      {"http://tv.example/a/b/index.m3u8", "/root/seg.ts", "http://tv.example/root/seg.ts"},
      {"http://tv.example/a/index.m3u8", "HTTPS://Edge.Example:443/X/y.ts", "https://edge.example/X/y.ts"},
      {"HTTP://TV.Example:80/a/index.m3u8", "b.ts", "http://tv.example/a/b.ts"},
      {"http://tv.example/a/index.m3u8", "http://edge.example:8080/./x/../y.ts", "http://edge.example:8080/y.ts"},
      {"http://tv.example/a/index.m3u8", "seg 1|x.ts", "http://tv.example/a/seg%201%7Cx.ts"},
      {"http://tv.example/a/index.m3u8", "caf\xC3\xA9.ts?q=a b", "http://tv.example/a/caf%C3%A9.ts?q=a%20b"},
      {"http://tv.example/a/index.m3u8", "x%2Fy%zz.ts", "http://tv.example/a/x%2Fy%25zz.ts"},
      {"http://tv.example", "seg.ts", "http://tv.example/seg.ts"},
      {"http://[::1]:8080/a/i.m3u8", "s.ts", "http://[::1]:8080/a/s.ts"},
      {"http://tv.example/a/i.m3u8", "//cdn.example:80/s.ts", "http://cdn.example/s.ts"},
      {"http://tv.example/a/i.m3u8", "http://tv.example:99999/s.ts", kNone},
      {"not a url", "seg.ts", kNone},
      {"mailto:someone", "seg.ts", kNone},
      {"/relative/base.m3u8", "seg.ts", kNone},
  };
  for (const auto& c : cases) {
    const auto got = ResolveUri(c.base, c.reference);
    EXPECT_EQ(got.value_or(std::string(kNone)), c.expected) << c.base << " + " << c.reference;
  }
}

TEST(UriReference, NormalizesAbsoluteAddresses) {
  struct Case {
    std::string_view address, expected;
  };
  const Case cases[] = {
      {"HTTP://Example.COM:80/A/./b/../C?Q=1#F", "http://example.com/A/C?Q=1#F"},
      {"https://example.com:443", "https://example.com/"},
      {"https://example.com:8443/x", "https://example.com:8443/x"},
      {"http://user:pw@Example.com/x", "http://user:pw@example.com/x"},
      {"http://example.com/a b", "http://example.com/a%20b"},
      {"rtmp://Example.com/live", "rtmp://example.com/live"},
      {"seg.ts", kNone},
      {"", kNone},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NormalizeUri(c.address).value_or(std::string(kNone)), c.expected) << c.address;
}

}  // namespace
}  // namespace morvanta::host
