/*
 * Checks how a provider's reply body becomes a list: the body is first sorted into a form (empty,
 * list, other or garbage), and a list then gives its elements as slices of text together with a
 * fingerprint. The fingerprint is taken over a canonical text, so the tests pin that text directly
 * and then compare hashes for changes that must or must not count. The last two tests load the
 * element index, one with 1000 elements of mixed size and spacing, one with millions of tiny
 * elements under a memory limit.
 */
#include "providers/sync_list.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_status.h"

namespace morvanta::providers {
namespace {

// A body that fails to parse reports zero elements even when some were read before the fault:
// "[1,]" gives 0, not 1. Valid JSON that is not an array is kOther, which keeps an account refusal
// apart from a broken reply.
TEST(SyncListTest, FormOfBodies) {
  struct Case {
    std::string_view name;
    std::string body;
    SyncListForm form;
    std::size_t elements;
  };
  const Case cases[] = {
      {"empty", "", SyncListForm::kEmpty, 0},
      {"white space only", " \r\n\t ", SyncListForm::kEmpty, 0},
      {"byte-order mark only", "\xEF\xBB\xBF", SyncListForm::kEmpty, 0},
      {"null", " null ", SyncListForm::kEmpty, 0},
      {"empty array", "[]", SyncListForm::kList, 0},
      {"mark and blanks before a list", "\xEF\xBB\xBF \n[ {\"a\":1} , 2 ]\n", SyncListForm::kList, 2},
      {"object (an account refusal)", "{\"user_info\":{\"auth\":0}}", SyncListForm::kOther, 0},
      {"string", "\"no\"", SyncListForm::kOther, 0},
      {"number", "12", SyncListForm::kOther, 0},
      {"html page", "<html><body>Error</body></html>", SyncListForm::kGarbage, 0},
      {"trailing comma", "[1,]", SyncListForm::kGarbage, 0},
      {"text after the list", "[1] x", SyncListForm::kGarbage, 0},
      {"cut short", "[{\"name\":\"a\"},{\"name\":", SyncListForm::kGarbage, 0},
      {"control character in a string", "[\"a\tb\"]", SyncListForm::kGarbage, 0},
      {"bad escape", "[\"a\\xb\"]", SyncListForm::kGarbage, 0},
      {"leading zero", "[01]", SyncListForm::kGarbage, 0},
      {"nesting too deep", std::string(100000, '['), SyncListForm::kGarbage, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SyncList list = SyncList::FromText(c.body);
    EXPECT_EQ(list.form(), c.form);
    EXPECT_EQ(list.size(), c.elements);
    // Even "[]" has a fingerprint, so an empty hash marks a body that is no list, not a list
    // without elements.
    EXPECT_EQ(list.hash().empty(), c.form != SyncListForm::kList);
  }
}

TEST(SyncListTest, ElementsAreFoundInPlace) {
  // The "}" inside the string must not close the object, and the blanks around each comma belong
  // to no element.
  const SyncList list = SyncList::FromText("[ {\"a\": [1, {\"b\":\"}\"}]} ,\"x\", null,{} ]");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list.Element(0), "{\"a\": [1, {\"b\":\"}\"}]}");
  EXPECT_TRUE(list.IsObject(0));
  EXPECT_EQ(list.Element(1), "\"x\"");
  EXPECT_FALSE(list.IsObject(1));
  EXPECT_EQ(list.Element(2), "null");
  EXPECT_EQ(list.Element(3), "{}");
  // Even the last element must have kPadding readable bytes after its end.
  EXPECT_GE(list.ReadableFrom(3), list.Element(3).size() + PaddedBody::kPadding);
}

TEST(SyncListTest, FingerprintIsThePrefixOfSha256OfTheCanonicalForm) {
  // Values checked against sha256sum of "v3:[]" and "v3:[{"a":"x","b":[1,2]},3]".
  EXPECT_EQ(SyncList::FromText("[]").hash(), "716008b59ea936c3");
  // Hashes the same text as the canonical form in the comment above: blanks dropped and "a" moved
  // before "b", while 3 stays last.
  EXPECT_EQ(SyncList::FromText("[ {\"b\" : [1, 2], \"a\":\"x\"},\n 3 ]").hash(), "ca13639fb3dfb20b");
}

TEST(SyncListTest, CanonicalFormSortsMembersAndKeepsElementOrder) {
  EXPECT_EQ(SyncList::Canonical("{ \"b\":1, \"a\":{\"d\":null,\"c\":true} }"), "{\"a\":{\"c\":true,\"d\":null},\"b\":1}");
  // Numbers and strings stay as the provider wrote them.
  EXPECT_EQ(SyncList::Canonical("[1.50, -0, 2E3, \"\\u00e9\"]"), "[1.50,-0,2E3,\"\\u00e9\"]");
  // Names are ordered by UTF-16 code units: U+FF5E comes after U+1F600 (a surrogate pair).
  EXPECT_EQ(SyncList::Canonical("{\"\xEF\xBD\x9E\":1,\"\xF0\x9F\x98\x80\":2,\"z\":3}"),
            "{\"z\":3,\"\xF0\x9F\x98\x80\":2,\"\xEF\xBD\x9E\":1}");
  EXPECT_EQ(SyncList::FromText("[{\"a\":1,\"b\":2}]").hash(), SyncList::FromText("[{\"b\":2, \"a\":1}]").hash());
  // Element order counts, unlike member order, so a reordered list is a changed list.
  EXPECT_NE(SyncList::FromText("[1,2]").hash(), SyncList::FromText("[2,1]").hash());
  EXPECT_NE(SyncList::FromText("[{\"a\":1}]").hash(), SyncList::FromText("[{\"a\":1,\"sort\":2}]").hash());
  // Objects one after the other, named alike or not, each in its own order.
  EXPECT_EQ(SyncList::Canonical("[{\"b\":1,\"a\":2},{\"b\":3,\"a\":4},{\"a\":5,\"b\":6},{\"b\":7,\"c\":8},{\"b\":9,\"a\":0,\"a\":1}]"),
            "[{\"a\":2,\"b\":1},{\"a\":4,\"b\":3},{\"a\":5,\"b\":6},{\"b\":7,\"c\":8},{\"a\":0,\"a\":1,\"b\":9}]");
}

TEST(SyncListTest, BadUtf8IsRepairedNotRefused) {
  const SyncList list = SyncList::FromText("[{\"name\":\"caf\xE9\"}]");
  ASSERT_TRUE(list.is_list());
  // The lone byte E9 becomes U+FFFD, three bytes long, so elements are slices of the repaired text
  // and their offsets can differ from those in the reply.
  EXPECT_EQ(list.Element(0), "{\"name\":\"caf\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace morvanta::providers

namespace morvanta::providers {
namespace {

// Elements of every size, with blanks and line ends around the commas, across many checkpoints.
TEST(SyncListIndex, EveryElementIsFoundWhateverItsSizeAndTheBlanksAroundIt) {
  std::vector<std::string> expected;
  std::string text = "[";
  for (int i = 0; i < 1000; ++i) {
    std::string element;
    switch (i % 5) {
      case 0: element = std::to_string(i); break;
      case 1: element = "{\"name\":\"a, b \",\"n\":" + std::to_string(i) + "}"; break;
      // Grows with i up to 39,880 letters at i = 997, and ends in a comma that must not split the
      // element.
      case 2: element = "\"" + std::string(static_cast<std::size_t>(i) * 40, 'x') + " ,\""; break;
      case 3: element = "[1 , 2]"; break;
      case 4: element = "null"; break;
    }
    // Kinds repeat every 5 and separators every 3, so each kind of element meets both separators.
    if (i > 0) text += i % 3 == 0 ? " ,\n\t" : ",";
    text += element;
    expected.push_back(element);
  }
  text += " \n]";
  const SyncList list = SyncList::FromText(text);
  ASSERT_TRUE(list.is_list());
  ASSERT_EQ(list.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(list.Element(i), expected[i]) << i;
    EXPECT_EQ(list.IsObject(i), i % 5 == 1) << i;
  }
  EXPECT_THROW(list.At(expected.size()), std::out_of_range);
}

TEST(SyncListIndex, ATinyElementCostsAboutOneByte) {
  constexpr std::size_t kElements = 8u << 20;
  std::string text;
  // Enough for the whole text, two bytes per element plus the bracket, so appending never
  // reallocates.
  text.reserve(2 * kElements + 2);
  text += '[';
  for (std::size_t i = 0; i < kElements; ++i) text += i ? ",0" : "0";
  text += ']';
  PaddedBody body(text);
  // Swapping with a temporary gives up the buffer of about 16 MiB, where clear() could keep its
  // capacity.
  std::string().swap(text);
  // The index alone is measured: the body is already resident.
  const testing::MemoryPeakMeter peak;
  const SyncList list = SyncList::Read(std::move(body));
  ASSERT_EQ(list.size(), kElements);
  EXPECT_EQ(list.Element(kElements - 1), "0");
  // The limit is 10 MiB for 8,388,608 elements; a plain 4-byte offset for each would take 32 MiB
  // and also break the 24 MiB peak below.
  EXPECT_LT(list.IndexBytes(), kElements * 5 / 4);
  EXPECT_LT(peak.GrowthKib(), 24 * 1024) << "KiB at the peak above what was held before";
}

}  // namespace
}  // namespace morvanta::providers
