#include "providers/sync_list.h"

#include <string>

#include <gtest/gtest.h>

namespace morvanta::providers {
namespace {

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
    EXPECT_EQ(list.hash().empty(), c.form != SyncListForm::kList);
  }
}

TEST(SyncListTest, ElementsAreFoundInPlace) {
  const SyncList list = SyncList::FromText("[ {\"a\": [1, {\"b\":\"}\"}]} ,\"x\", null,{} ]");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list.Element(0), "{\"a\": [1, {\"b\":\"}\"}]}");
  EXPECT_TRUE(list.IsObject(0));
  EXPECT_EQ(list.Element(1), "\"x\"");
  EXPECT_FALSE(list.IsObject(1));
  EXPECT_EQ(list.Element(2), "null");
  EXPECT_EQ(list.Element(3), "{}");
  EXPECT_GE(list.ReadableFrom(3), list.Element(3).size() + PaddedBody::kPadding);
}

TEST(SyncListTest, FingerprintIsThePrefixOfSha256OfTheCanonicalForm) {
  // Values checked against sha256sum of "v3:[]" and "v3:[{"a":"x","b":[1,2]},3]".
  EXPECT_EQ(SyncList::FromText("[]").hash(), "716008b59ea936c3");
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
  EXPECT_NE(SyncList::FromText("[1,2]").hash(), SyncList::FromText("[2,1]").hash());
  EXPECT_NE(SyncList::FromText("[{\"a\":1}]").hash(), SyncList::FromText("[{\"a\":1,\"sort\":2}]").hash());
}

TEST(SyncListTest, BadUtf8IsRepairedNotRefused) {
  const SyncList list = SyncList::FromText("[{\"name\":\"caf\xE9\"}]");
  ASSERT_TRUE(list.is_list());
  EXPECT_EQ(list.Element(0), "{\"name\":\"caf\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace morvanta::providers
