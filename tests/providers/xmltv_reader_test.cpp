/*
 * Feeds guide documents to the XMLTV parser as bytes in memory and compares the programmes that
 * come out. Most tests build a document, read it to its end through one helper and compare whole
 * lists, while the time and text rules are also checked directly on the parser's static functions.
 * The rule behind the damage tests is that reading stops without an exception at the first fault,
 * and every programme completed before it is kept. Gzip input has to behave like its plain
 * counterpart, so several tests read both forms.
 */
#include "providers/xmltv_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_provider.h"
#include "guide_files.h"

namespace morvanta::providers {
namespace {

using testing::GeneratedGuide;
using testing::GeneratedProgramme;
using testing::GzipBytes;

std::string XmltvFixture(std::string_view name) {
  return testing::ReadFileBytes(testing::FakeProvider::FixturesDir() / "xmltv" / name);
}

// Reads until `ReadNext` returns false, which stands for the end of the document as well as for
// damage, so callers tell the two apart only by what was read. The same `next` is filled again
// each time; a field that a programme lacks must therefore be reset, or the previous programme's
// value would show up in the copy.
std::vector<EpgProgramme> ReadAll(std::string bytes) {
  EpgParser parser(EpgFile::FromBytes(std::move(bytes)));
  std::vector<EpgProgramme> programmes;
  EpgProgramme next;
  while (parser.ReadNext(next)) programmes.push_back(next);
  return programmes;
}

// Comparing the title list checks number, order and content in one expectation.
std::vector<std::string> Titles(const std::vector<EpgProgramme>& programmes) {
  std::vector<std::string> titles;
  for (const auto& programme : programmes) titles.push_back(programme.title);
  return titles;
}

// Supplies the XML declaration and the `tv` root, so that a test writes only the programmes.
std::string Guide(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n" + std::string(body) + "\n</tv>\n";
}

TEST(EpgParserTime, ReadsEveryDateAndOffsetForm) {
  // A time needs exactly 14 digits that form a real date and time of day, otherwise the result is
  // 0. An offset needs a sign and four digits; a malformed one costs only itself, and the time is
  // then read as UTC.
  struct Case {
    const char* name;
    std::optional<std::string_view> text;
    int64_t expected;
  };
  // 2024-03-01 20:00:00 UTC is 1709323200. The offset is subtracted from the written time: `+0100`
  // gives 1709323200 - 3600 = 1709319600, and `-0530` adds 5 * 3600 + 30 * 60 = 19800.
  const Case cases[] = {
      {"offset +0100 is subtracted", "20240301200000 +0100", 1709319600},
      {"no offset is UTC", "20240301200000", 1709323200},
      {"offset written without a blank", "20240301200000+0100", 1709319600},
      {"minus five and a half hours", "20240301200000 -0530", 1709323200 + 19800},
      {"surrounding blanks", "  20240301200000 +0000  ", 1709323200},
      {"no-break space before the time", "\u00a020240301200000 +0100", 1709319600},
      {"no-break space before the offset", "20240301200000\u00a0+0100", 1709319600},
      {"typographic spaces around", "\u2003\u300020240301200000\u2009-0530\u3000", 1709323200 + 19800},
      {"no-break space only", "\u00a0", 0},
      {"characters after the offset ignored", "20240301200000 +0100 CET", 1709319600},
      {"three-character offset counts as none", "20240301200000 +01", 1709323200},
      {"offset with a colon counts as none", "20240301200000 +01:00", 1709323200},
      {"offset without a sign counts as none", "20240301200000 0100", 1709323200},
      {"offset with a letter counts as none", "20240301200000 +01a0", 1709323200},
      {"letters after the digits are no offset", "20240301200000Z", 1709323200},
      {"leap day", "20240229000000", 1709164800},
      {"12 digits", "202403012000 +0100", 0},
      {"15 digits", "202403012000000 +0100", 0},
      {"letters", "2024030120000a +0100", 0},
      {"letters first", "x20240301200000", 0},
      {"no leap day in 2023", "20230229000000", 0},
      {"month 13", "20241301000000", 0},
      {"day 0", "20240300000000", 0},
      {"hour 24", "20240301240000", 0},
      {"minute 60", "20240301206000", 0},
      {"second 60", "20240301200060", 0},
      {"year 0", "00000101000000", 0},
      {"empty", "", 0},
      {"blank", "   ", 0},
      {"absent", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EpgParser::ParseTimestamp(c.text), c.expected) << c.name;
  }
}

TEST(EpgParserTime, OffsetsAreTrimmedOfUnicodeWhiteSpace) {
  // The result is signed seconds east of UTC. `-0530` gives -(5 * 3600 + 30 * 60) = -19800, and
  // the incomplete `+01` gives 0, the same as no offset at all.
  EXPECT_EQ(EpgParser::OffsetSeconds("\u00a0+0100\u00a0"), 3600);
  EXPECT_EQ(EpgParser::OffsetSeconds("\u3000-0530"), -19800);
  EXPECT_EQ(EpgParser::OffsetSeconds("\u00a0+01"), 0);
}

TEST(EpgParserText, CleanTrimsUnicodeWhiteSpace) {
  // An absent text and a blank one both become the empty string, so the result does not tell them
  // apart.
  EXPECT_EQ(EpgParser::Clean(std::nullopt), "");
  EXPECT_EQ(EpgParser::Clean("  News at Ten \r\n"), "News at Ten");
  EXPECT_EQ(EpgParser::Clean("\u00a0\u3000Nachrichten\u2003"), "Nachrichten");
  EXPECT_EQ(EpgParser::Clean(" \t "), "");
  // The last letter takes two bytes in UTF-8, and trimming the blank behind it must leave both in
  // place.
  EXPECT_EQ(EpgParser::Clean("Caf\u00e9 "), "Caf\u00e9");
}

TEST(EpgParserFixtures, ReadsTheExampleGuide) {
  auto programmes = ReadAll(XmltvFixture("ektotv-xmltv_example.xml"));
  // Asserted rather than expected, because the lines below index into the list.
  ASSERT_EQ(programmes.size(), 5u);
  const EpgProgramme& first = programmes[0];
  EXPECT_EQ(first.channel_id, "channel_one");
  EXPECT_EQ(first.start_time, 1648749600);
  // The programme lasts one hour, 3600 seconds after a start of 2022-03-31 18:00 UTC.
  EXPECT_EQ(first.end_time, 1648749600 + 3600);
  EXPECT_EQ(first.title, "Programme One");
  EXPECT_EQ(first.description, "This programme entry showcases all possible features of the DTD");
  EXPECT_EQ(first.category, "Crime");  // the first of two categories
  // A programme without "stop" and without description or category.
  EXPECT_EQ(programmes[1].title, "Programme Two: The minimum valid programme");
  // A missing stop time is reported as 0, not as the start time or the previous programme's end.
  EXPECT_EQ(programmes[1].end_time, 0);
  EXPECT_EQ(programmes[1].description, "");
  EXPECT_EQ(programmes[1].category, "");
  EXPECT_EQ(programmes[4].title, "Programme Five: YYYY");
}

TEST(EpgParserFixtures, ReadsCrlfGuideWithRepeatedProgrammes) {
  auto programmes = ReadAll(XmltvFixture("iptv-org-epg_guide.xml"));
  ASSERT_EQ(programmes.size(), 7u);
  EXPECT_EQ(programmes[0].channel_id, "Channel1.us");
  EXPECT_EQ(programmes[0].start_time, 1666153800);
  EXPECT_EQ(programmes[0].end_time, 1666163400);
  EXPECT_EQ(programmes[1].title, "Programme1 (example.com)");
  EXPECT_EQ(programmes[6].channel_id, "Channel4.us");
}

TEST(EpgParserFixtures, GzipCopyGivesTheSameProgrammes) {
  // The broken guide is included on purpose: its gzip copy has to end with the same number of
  // programmes as the plain one.
  for (const char* name : {"ektotv-xmltv_example.xml", "iptv-org-epg_guide.xml", "ektotv-xmltv_broken.xml"}) {
    std::string plain = XmltvFixture(name);
    auto expected = ReadAll(plain);
    auto gzipped = ReadAll(GzipBytes(plain));
    // The sizes must agree before the loop, which uses one index for both lists.
    ASSERT_EQ(gzipped.size(), expected.size()) << name;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(gzipped[i].channel_id, expected[i].channel_id) << name;
      EXPECT_EQ(gzipped[i].start_time, expected[i].start_time) << name;
      EXPECT_EQ(gzipped[i].title, expected[i].title) << name;
      EXPECT_EQ(gzipped[i].description, expected[i].description) << name;
    }
  }
}

TEST(EpgParserFixtures, MalformedDocumentEndsQuietly) {
  // The only programme has an unclosed title: nothing is returned and nothing is thrown.
  EXPECT_TRUE(ReadAll(XmltvFixture("ektotv-xmltv_broken.xml")).empty());
}

TEST(EpgParserElements, ReadsTitleDescriptionAndCategoryRules) {
  // The first programme covers several rules at once. Of two titles the first wins, a description
  // joins the text of inner elements and CDATA and is trimmed at its ends, a category may hold its
  // text deeper down, and the title inside `credits` is not taken for the programme's own.
  auto programmes = ReadAll(Guide(R"(
  <programme channel="a" start="20240301200000 +0000">
    <title>First</title><title>Second</title>
    <desc> Nested <b>bold</b> and <![CDATA[<raw> & text]]> too </desc>
    <category><x>deep</x></category>
    <credits><title>not a child title</title></credits>
  </programme>
  <programme channel="b" start="20240301200000"/>
  <programme channel="c"><sub><title>too deep</title></sub><title/></programme>
  <programme start="20240301200000"><title>No channel &amp; &#233;t&#xE9;</title></programme>
  <programme channel="e"><title>a <i>b</i> <i>c</i></title><desc xml:space="preserve"><i>x</i> <i>y</i></desc></programme>)"));
  ASSERT_EQ(programmes.size(), 5u);
  EXPECT_EQ(programmes[0].title, "First");
  EXPECT_EQ(programmes[0].description, "Nested bold and <raw> & text too");
  EXPECT_EQ(programmes[0].category, "deep");
  // An empty programme element.
  EXPECT_EQ(programmes[1].channel_id, "b");
  // Without an offset the start is read as UTC, also on an element that closes itself.
  EXPECT_EQ(programmes[1].start_time, 1709323200);
  EXPECT_EQ(programmes[1].title, "");
  EXPECT_EQ(programmes[1].description, "");
  // Titles deeper than one level are passed over; an empty title element gives "".
  EXPECT_EQ(programmes[2].title, "");
  // A missing channel attribute reads as the empty text (the store drops it).
  EXPECT_EQ(programmes[3].channel_id, "");
  // `&amp;` and the decimal and hexadecimal character references are resolved; 233 and E9 are the
  // same letter.
  EXPECT_EQ(programmes[3].title, "No channel & \u00e9t\u00e9");
  // Blank text between inner elements counts only under xml:space="preserve".
  EXPECT_EQ(programmes[4].title, "a bc");
  // In the title, the blank after `a` belongs to a text with a letter in it and stays, while the
  // blank standing alone between the two `i` elements is dropped, hence `a bc`. The description
  // has the same kind of lone blank, but its attribute keeps it.
  EXPECT_EQ(programmes[4].description, "x y");
}

TEST(EpgParserElements, AttributesAndNamespacesAsTheDocumentWritesThem) {
  // Names are matched as written, prefix included: `x:channel` does not replace `channel`, an
  // `x:programme` is passed over, and an `x:title` does not fill the title. The prefix is not
  // declared anywhere in the document, and reading goes on all the same.
  auto programmes = ReadAll(Guide(R"(
  <programme channel="a&amp;b&#38;c &#233;" start="20240301200000&#32;+0100"><title>One</title></programme>
  <programme x:channel="no" channel="b"><title>Two</title></programme>
  <x:programme channel="no"><title>Prefixed element</title></x:programme>
  <programme x:y="1" channel="c"><x:title>Prefixed title</x:title><title>Three</title></programme>)"));
  ASSERT_EQ(Titles(programmes), (std::vector<std::string>{"One", "Two", "Three"}));
  EXPECT_EQ(programmes[0].channel_id, "a&b&c \u00e9");
  // `&#32;` becomes the blank before the offset, so the value reads as `20240301200000 +0100`, one
  // hour before 20:00 UTC.
  EXPECT_EQ(programmes[0].start_time, 1709319600);
  EXPECT_EQ(programmes[1].channel_id, "b");
  EXPECT_EQ(programmes[2].channel_id, "c");
}

TEST(EpgParserElements, LongTextsAcrossManyReads) {
  // Texts far longer than the parser is handed at a time, multi-byte characters included.
  std::string description;
  // Each round adds characters of 2, 3 and 4 bytes and a blank, 10 bytes in all, so the text
  // reaches 30,000 bytes. A character split between two reads must come out whole.
  for (int i = 0; i < 3000; ++i) description += "\u00e9\u20ac\U0001F600 ";
  // Ends the text with a letter; a trailing blank would be trimmed and the exact comparison below
  // would fail.
  description += "end";
  const std::string title(20000, 'T');
  auto programmes = ReadAll(Guide("<programme channel=\"a\"><title>" + title + "</title><desc>" + description +
                                  "</desc></programme><programme channel=\"b\"><title>After</title></programme>"));
  ASSERT_EQ(programmes.size(), 2u);
  EXPECT_EQ(programmes[0].title, title);
  EXPECT_EQ(programmes[0].description, description);
  EXPECT_EQ(programmes[1].title, "After");
}

TEST(EpgParserSafety, EntityReferencesEndTheReading) {
  // Already contains one finished programme, `Before`, and leaves `tv` open for the tail of each
  // case. The declarations are valid, so the first five cases stop because a declared entity is
  // used, not because it is unknown.
  const std::string internal_subset = R"(<?xml version="1.0"?>
<!DOCTYPE tv [
  <!ENTITY show "Expanded">
  <!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">
]>
<tv>
  <programme channel="a" start="20240301200000"><title>Before</title></programme>
)";
  // The reference is placed where text, attributes or elements outside a programme are read. None
  // of these places may expand it or skip it and go on.
  struct Case {
    const char* name;
    std::string tail;
  };
  const Case cases[] = {
      {"in a title", R"(<programme channel="a"><title>&show;</title></programme>
         <programme channel="a"><title>After</title></programme></tv>)"},
      {"nested expansion", R"(<programme channel="a"><title>&lol2;</title></programme>
         <programme channel="a"><title>After</title></programme></tv>)"},
      {"in the channel attribute", R"(<programme channel="&show;"><title>X</title></programme>
         <programme channel="a"><title>After</title></programme></tv>)"},
      {"in the start attribute", R"(<programme channel="a" start="&show;"><title>X</title></programme></tv>)"},
      {"outside a programme", R"(<note>&show;</note><programme channel="a"><title>After</title></programme></tv>)"},
      {"undeclared", R"(<programme channel="a"><title>&nothing;</title></programme></tv>)"},
  };
  for (const Case& c : cases) {
    auto programmes = ReadAll(internal_subset + c.tail);
    // The programme that holds the reference is dropped as a whole, and nothing after it is read;
    // only what was complete before it remains.
    EXPECT_EQ(Titles(programmes), std::vector<std::string>{"Before"}) << c.name;
  }
  // With an external document type (never loaded) an unknown entity is no fatal error to the
  // parser; it still ends the reading.
  const std::string external = R"(<!DOCTYPE tv SYSTEM "xmltv.dtd"><tv>
    <programme channel="a"><title>Before</title></programme>)";
  for (const char* tail : {R"(<programme channel="&q;"><title>X</title></programme></tv>)",
                           R"(<programme channel="b"><title>X&q;</title></programme></tv>)"}) {
    EXPECT_EQ(Titles(ReadAll(external + tail + R"(<programme channel="c"><title>After</title></programme>)")),
              std::vector<std::string>{"Before"})
        << tail;
  }
}

TEST(EpgParserDamage, EveryProgrammeBeforeTheDamageStands) {
  // Short programmes (about 85 bytes each) right before one bad spot: every one whose end tag came
  // before it is read, however close the damage follows.
  auto programme = [](int i) {
    // The number in the title makes a lost, repeated or misplaced programme visible in the
    // comparison.
    return "<programme channel=\"c\" start=\"20240301000000 +0000\"><title>P" + std::to_string(i) +
           "</title></programme>\n";
  };
  struct Damage {
    const char* name;
    const char* spot;  // follows the programmes; ends the document
  };
  // Each spot breaks the XML rules in a way that ends parsing. Where it opens another programme,
  // titled `X` or holding the entity, that one must not appear in the result.
  const Damage damages[] = {
      {"duplicate attribute", R"(<programme channel="x" channel="y"><title>X</title></programme></tv>)"},
      {"mismatched end tag", R"(<programme channel="x"><title>X</titel></programme></tv>)"},
      {"undefined entity", R"(<programme channel="x"><title>&nothing;</title></programme></tv>)"},
      {"content after the root element", "</tv>trailing text"},
  };
  for (const Damage& damage : damages) {
    // The count moves the damage through the input: at about 85 bytes a programme, 1 puts it near
    // the start and 40 some 3,400 bytes in. Programmes handed to the parser in the same block as
    // the damage must still come out.
    for (int count : {1, 3, 5, 10, 40}) {
      std::string guide = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n";
      std::vector<std::string> expected;
      for (int i = 0; i < count; ++i) {
        guide += programme(i);
        expected.push_back("P" + std::to_string(i));
      }
      guide += damage.spot;
      EXPECT_EQ(Titles(ReadAll(guide)), expected) << damage.name << ", " << count << " programmes";
      // The same expectation after inflating, where the input may reach the parser in blocks of
      // other sizes.
      EXPECT_EQ(Titles(ReadAll(GzipBytes(guide))), expected) << damage.name << ", " << count << " gzip";
    }
  }
  // A tiny file whose only damage follows its one programme.
  for (const char* tiny : {R"(<tv><programme channel="a"><title>A</title></programme><b a="1" a="2"/></tv>)",
                           R"(<tv><programme channel="a"><title>A</title></programme></tv><x/>)",
                           R"(<tv><programme channel="a"><title>A</title></programme></tv)"}) {
    // The last of the three stops inside the closing `tv` tag itself, and the finished programme
    // counts there too.
    EXPECT_EQ(Titles(ReadAll(tiny)), std::vector<std::string>{"A"}) << tiny;
  }
}

TEST(EpgParserDamage, CutOffDocumentKeepsTheProgrammesBeforeTheBreak) {
  std::string guide = GeneratedGuide(2, 50);
  // Cut in the middle of the 61st programme (the 11th of the second channel).
  const std::string cut_at = GeneratedProgramme(1, 10);
  // Half the programme's length past its start lies inside the element. `find` needs the generated
  // text to occur in the guide exactly as `GeneratedProgramme` returns it.
  const std::size_t where = guide.find(cut_at) + cut_at.size() / 2;
  std::string cut = guide.substr(0, where);
  // The first channel gives 50 programmes and the second 10 before the cut one, 60 in all.
  EXPECT_EQ(ReadAll(cut).size(), 60u);
  EXPECT_EQ(ReadAll(GzipBytes(cut)).size(), 60u);
  // The gzip stream itself cut off: everything that inflates before the break is read.
  std::string gzipped = GzipBytes(guide);
  auto partial = ReadAll(gzipped.substr(0, gzipped.size() / 2));
  // Only bounds are checked, because how much of the text half of the compressed bytes hold
  // depends on the compression. The whole guide has 100 programmes, so fewer must arrive, but
  // clearly more than none.
  EXPECT_GT(partial.size(), 10u);
  EXPECT_LT(partial.size(), 100u);
}

TEST(EpgParserDamage, DamagedGzipDataEndsQuietly) {
  std::string guide = GeneratedGuide(1, 200);
  std::string gzipped = GzipBytes(guide);
  // Inverts 64 bytes from the middle on. The header and the first half stay intact, which is why
  // the first programme can still be checked by title.
  for (std::size_t i = gzipped.size() / 2; i < gzipped.size() / 2 + 64; ++i) gzipped[i] = static_cast<char>(~gzipped[i]);
  auto programmes = ReadAll(gzipped);
  EXPECT_GT(programmes.size(), 10u);
  EXPECT_LT(programmes.size(), 200u);
  EXPECT_EQ(programmes[0].title, "Programme 0 of channel 0");
}

TEST(EpgParserInput, ConcatenatedGzipMembersAndOtherEncodings) {
  std::string guide = GeneratedGuide(1, 4);
  const std::size_t half = guide.size() / 2;
  // The split falls at half the length, wherever that is in the text, so the second member must
  // continue the same document and not start a new one.
  EXPECT_EQ(ReadAll(GzipBytes(guide.substr(0, half)) + GzipBytes(guide.substr(half))).size(), 4u);

  // ISO-8859-1 declared by the document.
  std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><tv><programme channel=\"a\"><title>Caf\xe9</title></programme></tv>";
  auto programmes = ReadAll(latin1);
  ASSERT_EQ(programmes.size(), 1u);
  // The byte E9 is the letter é in ISO-8859-1 but no complete character in UTF-8, so the title
  // shows that the declared encoding was used and the text converted to UTF-8.
  EXPECT_EQ(programmes[0].title, "Caf\u00e9");

  // UTF-8 with a byte-order mark.
  programmes = ReadAll("\xEF\xBB\xBF" + Guide("<programme channel=\"a\"><title>Ol\u00e1</title></programme>"));
  ASSERT_EQ(programmes.size(), 1u);
  EXPECT_EQ(programmes[0].title, "Ol\u00e1");

  // Not XML at all, an empty file, a single byte.
  EXPECT_TRUE(ReadAll("<html><body>Not found</body>").empty());
  EXPECT_TRUE(ReadAll("").empty());
  // This is the first of the two bytes that open a gzip file, so the check for gzip has to cope
  // with input shorter than its signature.
  EXPECT_TRUE(ReadAll("\x1f").empty());
}

TEST(EpgParserSequence, ParseYieldsInDocumentOrder) {
  // The sequence is given its input as a temporary, so it has to keep what it needs for the later
  // calls.
  auto sequence = EpgParser::Parse(EpgFile::FromBytes(GeneratedGuide(2, 3)));
  EpgProgramme next;
  std::vector<std::string> channels;
  while (sequence(next)) channels.push_back(next.channel_id);
  EXPECT_EQ(channels, (std::vector<std::string>{"ch0.test", "ch0.test", "ch0.test", "ch1.test", "ch1.test", "ch1.test"}));
  // Calling again after the end is allowed and keeps returning false.
  EXPECT_FALSE(sequence(next));
}

// The two numbers follow a fixed prefix in argument order, so exchanging them would give a
// different key.
TEST(EpgChannelKeyTest, SyntheticKey) { EXPECT_EQ(EpgChannelKey::Synthetic(3, 1207), "xtream:3:1207"); }

}  // namespace
}  // namespace morvanta::providers
