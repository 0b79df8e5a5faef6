/*
 * Feeds playlist text to PlaylistRewriter::Rewrite and compares the complete result, so a case
 * fixes both which addresses are replaced and how the lines around them are copied. Addresses are
 * resolved against a base first and then handed to a mapper. Here that is Map, whose brackets show
 * what the mapper received and how it was classed. An address the mapper declines leaves an empty
 * string in its place. The remaining tests cover the output limit, a throwing mapper and the rule
 * that tells playlists from other addresses.
 */
#include "live/playlist_rewriter.h"

#include <gtest/gtest.h>

namespace morvanta::live {
namespace {

// Playlists become "[P:…]", everything else "[S:…]"; like the signed proxy addresses, only http
// and https addresses are mapped.
std::optional<std::string> Map(const std::string& address) {
  if (!address.starts_with("http://") && !address.starts_with("https://")) return std::nullopt;
  // The mark comes from the class under test itself, so a change to PointsAtPlaylist shows up in
  // the rewriting cases too.
  return (PlaylistRewriter::PointsAtPlaylist(address) ? "[P:" : "[S:") + address + "]";
}

// Resolving drops the last piece, "index.m3u8": "seg1.ts" lands in /live/u/p/, "../seg1.ts" in
// /live/u/, and "/hls/seg1.ts" keeps only the scheme and host.
constexpr std::string_view kBase = "http://tv.example/live/u/p/index.m3u8";

TEST(PlaylistRewriter, RewritesAddressLinesAndAddressAttributes) {
  struct Case {
    std::string_view name, input;
    // With no base, or one that is not absolute, a relative address cannot become an http address,
    // so Map declines it and its line comes out empty.
    std::optional<std::string_view> base;
    std::string_view expected;
  };
  // Output lines are joined by a single "\n", with none after the last. "#A\n\n\n#B\n\n" splits
  // into six pieces; dropping the final empty one leaves five, which join to "#A\n\n\n#B\n". Tag
  // names match exactly and in upper case, and a tag line is trimmed only when its URI is
  // rewritten.
  const Case cases[] = {
      {"relative segment", "#EXTM3U\nseg1.ts\n", kBase, "#EXTM3U\n[S:http://tv.example/live/u/p/seg1.ts]"},
      {"rooted segment", "/hls/seg1.ts", kBase, "[S:http://tv.example/hls/seg1.ts]"},
      {"climbing segment", "../seg1.ts", kBase, "[S:http://tv.example/live/u/seg1.ts]"},
      {"absolute address normalised", "HTTP://CDN.Example:80/a/./b/../seg.ts?x=1", kBase,
       "[S:http://cdn.example/a/seg.ts?x=1]"},
      {"variant and upper-case M3U", "low/index.M3U8?t=1\nold/list.m3u", kBase,
       "[P:http://tv.example/live/u/p/low/index.M3U8?t=1]\n[P:http://tv.example/live/u/p/old/list.m3u]"},
      {"address line trimmed, comment copied with its blanks", "  seg1.ts\t\n# note  ", kBase,
       "[S:http://tv.example/live/u/p/seg1.ts]\n# note  "},
      {"unicode blanks trimmed", "\xE3\x80\x80seg1.ts\xC2\xA0", kBase, "[S:http://tv.example/live/u/p/seg1.ts]"},
      {"CR LF, no line end after the last line", "#EXTM3U\r\nseg1.ts\r\n", kBase,
       "#EXTM3U\n[S:http://tv.example/live/u/p/seg1.ts]"},
      {"CR, NEL, LS, PS and form feed end lines", "#A\r#B\xC2\x85#C\xE2\x80\xA8#D\xE2\x80\xA9#E\x0C#F", kBase,
       "#A\n#B\n#C\n#D\n#E\n#F"},
      {"only the last empty piece is dropped", "#A\n\n\n#B\n\n", kBase, "#A\n\n\n#B\n"},
      {"key line", "#EXT-X-KEY:METHOD=AES-128,URI=\"keys/k1.bin\",IV=0x0123", kBase,
       "#EXT-X-KEY:METHOD=AES-128,URI=\"[S:http://tv.example/live/u/p/keys/k1.bin]\",IV=0x0123"},
      {"key line trimmed", "  #EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"  ", kBase,
       "#EXT-X-KEY:METHOD=AES-128,URI=\"[S:http://tv.example/live/u/p/k.bin]\""},
      {"key value without closing quote", "#EXT-X-KEY:METHOD=AES-128,URI=\"/keys/open", kBase,
       "#EXT-X-KEY:METHOD=AES-128,URI=\"[S:http://tv.example/keys/open]\""},
      {"key line without URI copied", "#EXT-X-KEY:METHOD=NONE ", kBase, "#EXT-X-KEY:METHOD=NONE "},
      {"lower-case key tag copied", "#ext-x-key:METHOD=AES-128,URI=\"k.bin\"", kBase,
       "#ext-x-key:METHOD=AES-128,URI=\"k.bin\""},
      {"session key copied", "#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"k.bin\"", kBase,
       "#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"k.bin\""},
      {"init segment of MAP", "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@0\"", kBase,
       "#EXT-X-MAP:URI=\"[S:http://tv.example/live/u/p/init.mp4]\",BYTERANGE=\"720@0\""},
      {"rendition of MEDIA", "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",URI=\"audio/en.m3u8\"", kBase,
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",URI=\"[P:http://tv.example/live/u/p/audio/en.m3u8]\""},
      {"I-frame playlist", "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,URI=\"/if.m3u8\"", kBase,
       "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=1,URI=\"[P:http://tv.example/if.m3u8]\""},
      {"media sequence is not MEDIA", "#EXT-X-MEDIA-SEQUENCE:7", kBase, "#EXT-X-MEDIA-SEQUENCE:7"},
      {"other schemes come out empty", "file:///etc/passwd\n#X\nftp://h/x.m3u8\n#EXT-X-KEY:URI=\"data:,k\"", kBase,
       "\n#X\n\n#EXT-X-KEY:URI=\"\""},
      {"no base: relative reaches the mapper as written", "seg1.ts\nhttp://h/a.ts", std::nullopt,
       "\n[S:http://h/a.ts]"},
      {"base not absolute", "seg1.ts", "/live/index.m3u8", ""},
      {"empty text", "", kBase, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PlaylistRewriter::Rewrite(c.input, c.base, Map), c.expected) << c.name;
}

// The limit counts the rewritten text, not the input: these 25 bytes grow to 85, so a limit of 85
// passes and 84 is refused although the input would fit.
TEST(PlaylistRewriter, TextsLongerThanTheLimitAreRefused) {
  const std::string playlist = "#EXTM3U\nseg1.ts\r\nseg2.ts\n";
  const auto whole = PlaylistRewriter::Rewrite(playlist, kBase, Map);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(PlaylistRewriter::Rewrite(playlist, kBase, Map, whole->size()), whole);
  EXPECT_EQ(PlaylistRewriter::Rewrite(playlist, kBase, Map, whole->size() - 1), std::nullopt);
  // A short playlist of many addresses: refused before the mapper has seen most of them.
  std::string many = "#EXTM3U\n";
  // Each "s.ts" line becomes 35 characters and a line end, so 64 KiB is full after about 1,820
  // addresses. The bound of 10,000 below leaves room, yet fails if all 100,000 are mapped before
  // the size is checked.
  for (int i = 0; i < 100000; ++i) many += "s.ts\n";
  int mapped = 0;
  const AddressMapper counting = [&](const std::string& address) -> std::optional<std::string> {
    ++mapped;
    return Map(address);
  };
  EXPECT_EQ(PlaylistRewriter::Rewrite(many, kBase, counting, 64 * 1024), std::nullopt);
  EXPECT_LT(mapped, 10000);
}

TEST(PlaylistRewriter, MapperFailuresPropagate) {
  // The return type has to be written out: a lambda that only throws would otherwise be deduced to
  // return void.
  const AddressMapper failing = [](const std::string&) -> std::optional<std::string> {
    throw std::runtime_error("signer down");
  };
  EXPECT_THROW(PlaylistRewriter::Rewrite("seg.ts", kBase, failing), std::runtime_error);
}

TEST(PlaylistRewriter, PointsAtPlaylist) {
  struct Case {
    std::string_view address;
    bool playlist;
  };
  // Only the extension of the path counts, in any case. A query that mentions m3u8 does not make a
  // playlist, nor does a last piece named "m3u8" without a dot.
  const Case cases[] = {
      {"http://h/a/INDEX.M3U8?token=1", true},
      {"http://h/a/list.m3u", true},
      {"http://h/a/list.M3u", true},
      {"http://h/play.php?type=m3u8", false},
      {"http://h/a/seg.ts", false},
      {"http://h/a/m3u8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PlaylistRewriter::PointsAtPlaylist(c.address), c.playlist) << c.address;
}

}  // namespace
}  // namespace morvanta::live
