/*
 * Reads M3U text by three routes that have to agree: parsing a whole string, parsing a stream, and
 * pulling entries or their lines from a reader fed in chunks. The rule table feeds two of the
 * tests: one parses each text directly, the other sends it through a chunked reader and parses the
 * lines that come out. Fixture playlists and generated text go through the same functions, and the
 * attribute scanner is held against a regular expression. Whole-text parsing is the yardstick for
 * the other routes, so a wrong rule there shows first in the table test.
 */
#include "providers/m3u_parser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "contract/shared_regex.h"
#include "contract/unicode_text.h"
#include "host/http_client_text.h"
#include "support/fake_provider.h"

namespace morvanta::providers {
namespace {

using testing::FakeProvider;

// name | url | group | tvg-id, one line per entry: enough to tell results apart at a glance.
std::vector<std::string> Summary(const M3uEntries& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.name + "|" + entry.url + "|" + entry.group + "|" + entry.tvg_id);
  return out;
}

std::string PlaylistFixture(std::string_view name) {
  // Binary mode keeps CR and LF as the file has them. A file that cannot be opened gives an empty
  // text and no error here; the entry counts asserted on the fixtures are what shows it.
  std::ifstream in(FakeProvider::FixturesDir() / "m3u" / name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text. With "\n" replaced by "\r\n", a match at 1
  // continues at 3; continuing at 1 would find the new "\n" again and never end.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// `entries` holds lines in the form Summary gives. An empty list means the text must list nothing,
// which is different from an entry whose fields are empty.
struct RuleCase {
  std::string name, text;
  std::vector<std::string> entries;
};

// Playlists that each show one reading rule, with what they read as.
const std::vector<RuleCase>& RuleCases() {
  // Built on the first call and shared by reference. An EXTINF waits for the next address and is
  // used up by it: after A, B and one address only B is listed, and a second address after one
  // EXTINF is dropped. A case added here also runs through the chunked test, so its lines have to
  // stay within the bound set there.
  static const std::vector<RuleCase> cases = {
      {"attributes and title", "#EXTM3U\n#EXTINF:-1 tvg-id=\"a\" group-title=\"G\",News\nhttp://x/1\n",
       {"News|http://x/1|G|a"}},
      {"second address after one EXTINF is skipped", "#EXTINF:-1 tvg-id=\"a\",N\nhttp://x/1\nhttp://x/2\n",
       {"N|http://x/1||a"}},
      {"comma inside a quoted value", "#EXTINF:-1 tvg-name=\"A, B\",Title\nu\n", {"Title|u||"}},
      {"duration only", "#EXTINF:-1\nhttp://x/1\n", {}},
      {"duration and title", "#EXTINF:-1,Only a title\nhttp://x/1\n", {"Only a title|http://x/1||"}},
      {"keys in odd case, last value wins", "#EXTINF:-1 TVG-ID=\"x\" Group-Title=\"G\" tvg-id=\"y\",T\nu\n",
       {"T|u|G|y"}},
      {"CRLF, no header, blanks and comments before the address",
       "#EXTINF:-1 tvg-id=\"a\",T\r\n\r\n# comment\r\n#EXTVLCOPT:http-referrer=x\r\n  \r\nhttp://u\r\n", {"T|http://u||a"}},
      {"CR alone ends lines", "#EXTINF:-1,T\rhttp://u\r", {"T|http://u||"}},
      {"a later EXTINF replaces the pending one", "#EXTINF:-1,A\n#EXTINF:-1,B\nhttp://u\n", {"B|http://u||"}},
      {"a later EXTINF with nothing in it drops the pending one", "#EXTINF:-1,A\n#EXTINF:-1\nhttp://u\n", {}},
      {"attributes without a title", "#EXTINF:-1 tvg-id=\"a\"\nhttp://u\n", {"|http://u||a"}},
      {"a cut sequence before the line end", "#EXTINF:-1,A\xE2\x82\nhttp://u\n", {"A\xEF\xBF\xBD|http://u||"}},
      {"only the header", "#EXTM3U\n", {}},
      {"a marker inside an address", "http://x/#EXTINF\n", {}},
      {"address without EXTINF", "http://u\n", {}},
      {"lower-case extinf is only a comment", "#extinf:-1,T\nhttp://u\n", {}},
      {"last line without line end", "#EXTINF:-1,T\nhttp://u", {"T|http://u||"}},
      {"blanks around lines and title", "  #EXTINF:-1 ,  Spaced \xC2\xA0\n\t http://u \n", {"Spaced|http://u||"}},
      {"bytes that are not UTF-8", "#EXTINF:-1,Caf\xE9\nhttp://u\n", {"Caf\xEF\xBF\xBD|http://u||"}},
      {"byte-order mark before EXTINF keeps the first entry", "\xEF\xBB\xBF#EXTINF:-1,First\nhttp://u\n",
       {"First|http://u||"}},
      {"byte-order mark before the header", "\xEF\xBB\xBF#EXTM3U\n#EXTINF:-1,First\nhttp://u\n", {"First|http://u||"}},
      {"not a playlist", "<html><body>nothing</body></html>", {}},
      {"nothing", "", {}},
  };
  return cases;
}

TEST(M3uParser, ReadsEntriesAsTheRulesSay) {
  for (const auto& c : RuleCases()) EXPECT_EQ(Summary(M3uParser::Parse(c.text)), c.entries) << c.name;
}

TEST(M3uParser, ExtInfAttributesAndNameSeparator) {
  // Four keys remain. The second tvg-id replaces the empty one, "\xC3\x84-Key" is stored in lower
  // case, x comes from the title part, and _name holds the trimmed title because it wins over an
  // attribute written with that same key.
  auto attributes = M3uParser::ParseExtInf(
      "#EXTINF:-1 tvg-id=\"\" tvg-logo='single' _name=\"attr\" \xC3\x84-Key=\"v\" tvg-id=\"two\","
      " Title x=\"in title\" ");
  EXPECT_EQ(attributes.size(), 4u);
  EXPECT_EQ(attributes.Get("tvg-id"), "two");
  EXPECT_EQ(attributes.Find("tvg-logo"), nullptr);  // single quotes are no attribute
  EXPECT_EQ(attributes.Get("_name"), "Title x=\"in title\"");
  EXPECT_EQ(attributes.Get("\xC3\xA4-key"), "v");
  EXPECT_EQ(attributes.Get("x"), "in title");  // the title part is scanned too

  // Without a separating comma there is no title, so the key is missing altogether rather than
  // present and empty.
  EXPECT_EQ(M3uParser::ParseExtInf("#EXTINF:-1 a=\"1\"").Find("_name"), nullptr);

  struct Case {
    std::string line;
    std::ptrdiff_t separator;
  };
  // The separator is the first comma outside double quotes, as a byte offset. In the second line
  // the comma at 15 lies between the quotes at 13 and 17, so the answer is 18. A quote that is
  // never closed hides each comma after it, which gives -1, the same as a line with no comma.
  const Case separators[] = {{"#EXTINF:-1,T", 10}, {"#EXTINF:-1 a=\"x,y\",T", 18}, {"#EXTINF:-1 a=\"x,y", -1},
                             {"no comma", -1},     {",", 0},                       {"\"\",x", 2}};
  for (const auto& c : separators) EXPECT_EQ(M3uParser::NameSeparator(c.line), c.separator) << c.line;
}

// The hand-written attribute scanner finds what the shared M3U attribute expression finds.
TEST(M3uParser, AttributesMatchTheSharedExpression) {
  // No results are written down for these lines, since the expression supplies them. They aim at
  // the edges where a scanner and an expression could part: keys beyond ASCII, combining marks,
  // emoji, repeated equals signs and an unclosed quote.
  std::vector<std::string> lines = {
      "#EXTINF:-1 a=\"1\" b=\"\" c=\"3\",T",
      "#EXTINF:-1 x-y_z=\"v\"=\"w\" k==\"no\" k=\"yes\"",
      "#EXTINF:-1 unclosed=\"abc key=\"val\"",
      "#EXTINF:-1 \xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87=\"\xD0\xB7\" \xE2\x98\x85=\"star\" a\xCC\x81=\"mark\"",
      "#EXTINF:-1 \xF0\xA0\x80\x80=\"cjk\" \xF0\x9F\x98\x80k=\"emoji\"",
      "#EXTINF:-1 ==\"x\" -=\"dash\" _=\"under\"",
  };
  for (const std::string fixture : {"playlist-parser_base.m3u", "iptv-org_aw.m3u", "iptv-org_bh.m3u"}) {
    std::istringstream text(PlaylistFixture(fixture));
    for (std::string line; std::getline(text, line);)
      if (line.find("#EXTINF") != std::string::npos) lines.push_back(line);
  }
  for (const auto& line : lines) {
    M3uAttributes expected;
    // Matches are set in line order under lower-case keys, because ParseExtInf hands its keys out
    // that way and the two sets are compared as wholes.
    for (const auto& match : contract::SharedRegex::AttributeRegex_3().FindAll(line))
      expected.Set(contract::UnicodeText::ToLowerInvariant(match.Group(1)), match.Group(2));
    auto actual = M3uParser::ParseExtInf(line);
    // Only a line with a separator has a title, and zero is a valid offset, hence the test for at
    // least 0. The title is checked by itself, then taken out so that the rest can be compared
    // with the expression's matches.
    if (auto at = M3uParser::NameSeparator(line); at >= 0) {
      // "_name" is the title's, not the expression's.
      EXPECT_EQ(actual.Get("_name"), host::TrimWhiteSpace(std::string_view(line).substr(at + 1))) << line;
      M3uAttributes without;
      for (const auto& [key, value] : actual)
        if (key != "_name") without.Set(key, value);
      // A line may carry an attribute that is itself called _name. The expression reports it while
      // the parser's title has replaced it, so it is put back before comparing.
      if (expected.Find("_name")) without.Set("_name", expected.Get("_name"));
      actual = without;
    }
    EXPECT_EQ(actual, expected) << line;
  }
}

TEST(M3uParser, ReadsTheFixturePlaylists) {
  const std::string base = PlaylistFixture("playlist-parser_base.m3u");
  std::vector<M3uEntry> entries(M3uParser::Parse(base).begin(), M3uParser::Parse(base).end());
  // The checks below index up to entry 5, so a wrong count has to stop the test here.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].name, "Channel 1 (Tested)");
  EXPECT_EQ(entries[0].tvg_id, "CH1");  // written tvg-ID
  EXPECT_EQ(entries[0].tvg_name, "Ch 1");
  EXPECT_EQ(entries[0].group, "Music");
  EXPECT_EQ(entries[0].logo,
            "http://www.rtvchannel.com.au/wp-content/uploads/2017/04/xshow_08.png,Mic_.2KNN9OHw1p.png.pagespeed.ce."
            "2KNN9OHw1p.png");
  EXPECT_EQ(entries[0].url, "http://livestream.htp.tv/hls-live/livepkgr/_definst_/H1/H1_HQ.m3u8");
  EXPECT_EQ(entries[0].attributes.Get("tvg-rec"), "3");
  EXPECT_EQ(entries[1].url, "stream/chunklist.m3u8");  // relative, kept as written
  EXPECT_EQ(entries[2].name, "=>(\xE2\x98\x85 TURK\xC4\xB0YE \xE2\x98\x85)<=");
  EXPECT_EQ(entries[2].url, "http://wodpro24.tr4545.in:8080/expred/peru8k.mp4");
  EXPECT_EQ(entries[3].name, "TRT 1 HD");
  EXPECT_EQ(entries[3].attributes.Get("catchup-days"), "3");
  EXPECT_EQ(entries[4].name, "name,with comma");
  EXPECT_EQ(entries[5].name, "The Good, the Bad and the Ugly");
  EXPECT_EQ(entries[5].tvg_name, "The Good, the Bad and the Ugly");
  EXPECT_EQ(entries[5].url, "movie.m3u8");

  // CRLF line ends and a leading byte-order mark change nothing.
  const std::string windows = "\xEF\xBB\xBF" + Replace(base, "\n", "\r\n");
  std::vector<M3uEntry> again(M3uParser::Parse(windows).begin(), M3uParser::Parse(windows).end());
  EXPECT_EQ(again, entries);

  struct Count {
    std::string file;
    std::size_t entries;
    std::string first_name, last_url;
  };
  // Percent escapes are expected back undecoded, such as %2B and %3A, and the malformed %ZZ must
  // not cost the entry. First name and last address together show whether both ends of the list
  // were read.
  const Count counts[] = {
      {"iptv-org_aw.m3u", 3, "Aruba.TV (1080p) [Not 24/7]",
       "https://backend-server-dot-telearuba-app.appspot.com/media/livestream13/playlist.m3u8"},
      {"iptv-org_bh.m3u", 10, "Bahrain International (720p) [Not 24/7]",
       "https://5c7b683162943.streamlock.net/live/ngrp:Bahrain%20TV_all/playlist.m3u8"},
      {"iptv-org_reserved_escapes.m3u", 4, "Example Path Space (720p)",
       "http://example.com/index.m3u8?name=TV%2B&url=http%3A%2F%2Fexample.org%2Fa.m3u8%3Fk%3D1%26exp%3D2"},
      {"iptv-org_bad_encoding.m3u", 1, "Example (720p)", "http://example.com/a%ZZ"},
  };
  for (const auto& c : counts) {
    const std::string text = PlaylistFixture(c.file);
    std::vector<M3uEntry> read(M3uParser::Parse(text).begin(), M3uParser::Parse(text).end());
    // front() and back() need at least one entry, so the count is asserted rather than merely
    // expected.
    ASSERT_EQ(read.size(), c.entries) << c.file;
    EXPECT_EQ(read.front().name, c.first_name) << c.file;
    EXPECT_EQ(read.back().url, c.last_url) << c.file;
  }
}

TEST(M3uParser, StreamsGiveTheSameEntriesWhateverTheChunksAndStartOverEachTime) {
  // Lines longer than the reader's buffer, and chunk edges falling anywhere, CR and LF split.
  std::string text = "#EXTM3U\r\n";
  // Entry 7 gets an address of more than 700,000 bytes while its neighbours stay short, so one
  // line has to be pieced together from many reads without disturbing the entries around it.
  for (int i = 0; i < 300; ++i) {
    text += "#EXTINF:-1 tvg-id=\"id" + std::to_string(i) + "\" group-title=\"G\",Name " + std::to_string(i) + "\r\n";
    text += "http://host/" + std::to_string(i) + (i == 7 ? std::string(700'000, 'x') : "") + "\r\n";
  }
  const auto expected = Summary(M3uParser::Parse(text));
  ASSERT_EQ(expected.size(), 300u);

  for (std::size_t chunk : {1u, 7u, 4096u}) {
    std::size_t at = 0;
    // Copies out at most what the buffer, the chunk size and the remaining text allow. At the end
    // of the text it returns 0, which is how the reader learns that nothing follows. `at` is
    // declared inside the loop, so each chunk size starts from the first byte.
    M3uReader reader([&](std::span<char> buffer) {
      const std::size_t n = std::min({buffer.size(), chunk, text.size() - at});
      std::copy_n(text.data() + at, n, buffer.data());
      at += n;
      return n;
    });
    std::vector<std::string> read;
    M3uEntry entry;
    while (reader.Next(entry)) read.push_back(entry.name + "|" + entry.url + "|" + entry.group + "|" + entry.tvg_id);
    EXPECT_EQ(read, expected) << "chunks of " << chunk;
  }

  // Parsing begins where the stream stands, here behind the 19 characters and the newline that
  // getline took. The position is checked before Summary runs, because walking the entries is what
  // reads the stream.
  std::istringstream stream("ignored header line\n" + text);
  std::string skipped;
  std::getline(stream, skipped);
  const auto entries = M3uParser::Parse(stream);
  EXPECT_EQ(stream.tellg(), static_cast<std::streamoff>(skipped.size() + 1));  // nothing read yet
  EXPECT_EQ(Summary(entries), expected);
  EXPECT_EQ(Summary(entries), expected);  // a second enumeration starts over
}

// Whether the whole text would be taken for a playlist: it names a marker anywhere.
bool NamesAMarker(std::string_view text) {
  return text.find("#EXTM3U") != std::string_view::npos || text.find("#EXTINF") != std::string_view::npos;
}

// A reader over `text` that hands it out `chunk` bytes at a time.
M3uReader ChunkedReader(const std::string& text, std::size_t chunk, std::size_t max_line) {
  // The callback keeps a reference to `text`, so the string must outlive the reader. The position
  // is stored in the callback itself, which is why the lambda is mutable and each reader starts at
  // the beginning.
  return M3uReader(
      [&text, chunk, at = std::size_t{0}](std::span<char> buffer) mutable {
        const std::size_t n = std::min({buffer.size(), chunk, text.size() - at});
        std::copy_n(text.data() + at, n, buffer.data());
        at += n;
        return n;
      },
      max_line);
}

TEST(M3uParser, EntryLinesReadBackAsTheWholePlaylist) {
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& c : RuleCases()) texts.emplace_back(c.name, c.text);
  for (const std::string fixture : {"playlist-parser_base.m3u", "iptv-org_aw.m3u", "iptv-org_bh.m3u",
                                    "iptv-org_reserved_escapes.m3u", "iptv-org_bad_encoding.m3u"})
    texts.emplace_back(fixture, PlaylistFixture(fixture));
  texts.emplace_back("CRLF and a byte-order mark", "\xEF\xBB\xBF" + Replace(PlaylistFixture("iptv-org_bh.m3u"), "\n", "\r\n"));

  for (const auto& [name, text] : texts) {
    // The expected entries come from the decoded text, so byte-order marks and invalid bytes are
    // settled before the two routes are compared.
    const std::string whole = M3uParser::Decode(text);
    const std::vector<M3uEntry> expected(M3uParser::Parse(whole).begin(), M3uParser::Parse(whole).end());
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, text.size() + 1}) {
      // The bound of 1,048,576 bytes has to exceed the longest line used here, since a longer one
      // would throw instead of ending the loop.
      M3uReader reader = ChunkedReader(text, chunk, 1 << 20);
      std::string lines;
      // Each successful NextLines call adds one entry's lines to the end of `lines`. That is why
      // the calls are counted against the entries, and why the whole playlist can be parsed once
      // the loop is over.
      std::size_t count = 0;
      while (reader.NextLines(lines)) ++count;
      const std::vector<M3uEntry> read(M3uParser::Parse(lines).begin(), M3uParser::Parse(lines).end());
      EXPECT_EQ(read, expected) << name << " in chunks of " << chunk;
      EXPECT_EQ(count, expected.size()) << name;
      // Asked after the loop, when all the text has gone through. With one-byte chunks a marker is
      // split over several reads and must still be noticed.
      EXPECT_EQ(reader.saw_marker(), NamesAMarker(whole)) << name;
    }
  }
}

TEST(M3uParser, ALineLongerThanTheBoundEndsTheRead) {
  constexpr std::size_t kBound = 64;
  // The prefix has 9 bytes, so 55 more make 64, which is still accepted. One more x makes 65 and
  // is refused; the line end does not count.
  const std::string longest(kBound - 9, 'x');  // "http://u/" and these: the bound exactly
  struct Case {
    std::string name, text;
    bool refused;
  };
  // The bound holds for every kind of line: comments that would be dropped anyway, a last line
  // without an end, and 640 bytes in which no line end ever comes.
  const Case cases[] = {
      {"address of the bound's length", "#EXTINF:-1,A\nhttp://u/" + longest + "\n", false},
      {"address one byte longer", "#EXTINF:-1,A\nhttp://u/" + longest + "x\n", true},
      {"the last line, without its end", "#EXTINF:-1,A\nhttp://u/" + longest + "x", true},
      {"a comment line ended by CR", "#" + std::string(kBound, 'c') + "\r#EXTINF:-1,A\nhttp://u\n", true},
      {"a line that never ends", std::string(10 * kBound, '0'), true},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, c.text.size()}) {
      M3uReader reader = ChunkedReader(c.text, chunk, kBound);
      std::string lines;
      // Reads to the end, so the exception may come from whichever call meets the long line, not
      // necessarily the first.
      auto read_all = [&] {
        while (reader.NextLines(lines)) {
        }
      };
      if (c.refused) {
        EXPECT_THROW(read_all(), M3uLineTooLong) << c.name << " in chunks of " << chunk;
      } else {
        EXPECT_NO_THROW(read_all()) << c.name;
        EXPECT_EQ(lines, "#EXTINF:-1,A\nhttp://u/" + longest + "\n") << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace morvanta::providers
