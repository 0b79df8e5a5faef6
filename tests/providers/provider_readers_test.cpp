/*
 * Covers the lenient reading of provider data, where numbers may arrive as text and members may be
 * missing or of another type. The text parsers take single values, Str and AsLong read members of
 * a JSON document, and SyncItemReader picks chosen members out of each list item.
 */
#include "providers/provider_readers.h"

#include <optional>

#include <gtest/gtest.h>

#include "providers/sync_item_reader.h"
#include "providers/sync_list.h"

namespace morvanta::providers {
namespace {

using Json = ProviderReaders::Json;

TEST(ProviderReadersTest, ParseLong) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> expected;
  };
  // Text is read as a floating-point number and cut towards zero, so "-3.5" gives -3. Near 2^63
  // such numbers lie 1024 apart: 9223372036854774784 is the last one that fits, and the largest
  // 64-bit integer rounds up out of range and gives no value.
  const Case cases[] = {
      {"12", 12},         {" 12 ", 12},       {"+7", 7},       {"12.9", 12},      {"12.7", 12},
      {"-3.5", -3},       {"1e3", 1000},      {"-0", 0},       {"", std::nullopt}, {"abc", std::nullopt},
      {"1,234", std::nullopt}, {"12a", std::nullopt}, {"-", std::nullopt},
      {"9223372036854775807", std::nullopt},  // rounds to 2^63 as a floating-point number
      {"9223372036854774784", 9223372036854774784}, {"-9.3e18", std::nullopt}, {"Infinity", std::nullopt},
      {"NaN", std::nullopt},  {"1735884153", 1735884153},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ProviderReaders::ParseLong(c.text), c.expected);
  }
}

TEST(ProviderReadersTest, ParseDouble) {
  struct Case {
    std::string_view text;
    double expected;
  };
  // A single comma serves as the decimal point. Unreadable text gives 0 here, whereas ParseLong
  // gives no value, so a caller cannot tell "n/a" from a real zero.
  const Case cases[] = {{"4,5", 4.5}, {"7", 7}, {" 3.8 ", 3.8}, {"", 0}, {"n/a", 0}, {"1,2,3", 0}, {"-1e1", -10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DOUBLE_EQ(ProviderReaders::ParseDouble(c.text), c.expected);
  }
}

TEST(ProviderReadersTest, StrOfDocumentValues) {
  // Null and missing members both read as empty text, and a list comes back as compact JSON.
  // AsLong cuts 1.5 to 1.
  const Json row = Json::parse(R"({"id": 7, "name": "Main", "flag": true, "none": null, "list": [1, "a"], "ratio": 1.5})");
  EXPECT_EQ(ProviderReaders::Str(row, "name"), "Main");
  EXPECT_EQ(ProviderReaders::Str(row, "id"), "7");
  EXPECT_EQ(ProviderReaders::Str(row, "flag"), "true");
  EXPECT_EQ(ProviderReaders::Str(row, "none"), "");
  EXPECT_EQ(ProviderReaders::Str(row, "missing"), "");
  EXPECT_EQ(ProviderReaders::Str(row, "list"), "[1,\"a\"]");
  EXPECT_EQ(ProviderReaders::AsLong(row, "id"), 7);
  EXPECT_EQ(ProviderReaders::AsLong(row, "ratio"), 1);
  EXPECT_EQ(ProviderReaders::AsLong(row, "name"), std::nullopt);
  EXPECT_EQ(ProviderReaders::Str(Json::array(), "name"), "");
}

TEST(ProviderReadersTest, ItemReaderTakesMembersLeniently) {
  const SyncList list = SyncList::FromText(R"([
    {"stream_id": 12.7, "name": "caf\u00e9 \"HD\"", "skip": {"deep": [1, 2]}, "ids": [5, "5", "", 7],
     "obj": { "a" : [ 1 , "x y" ] }, "flag": false, "none": null, "name": "later wins"},
    "not an object",
    {"ids": []}
  ])");
  ASSERT_TRUE(list.is_list());
  // Members are addressed by their position in this list, so 0 is stream_id and 6 is absent.
  // Reordering the names would shift each index used below.
  SyncItemReader item({"stream_id", "name", "ids", "obj", "flag", "none", "absent"});
  ASSERT_TRUE(item.Read(list, 0));
  EXPECT_EQ(item.Text(0), "12.7");
  EXPECT_EQ(item.Text(1), "later wins");
  EXPECT_TRUE(item.IsArray(2));
  // Numbers and strings both become text; duplicates and empty elements stay, in their order.
  EXPECT_EQ(item.Elements(2), (std::vector<std::string>{"5", "5", "", "7"}));
  EXPECT_EQ(item.Text(2), R"([5,"5","",7])");
  EXPECT_EQ(item.Text(3), R"({"a":[1,"x y"]})");
  EXPECT_EQ(item.Text(4), "false");
  EXPECT_EQ(item.Text(5), "");
  EXPECT_EQ(item.Text(6), "");
  // An item that is no object is refused, and the reader can go on to the next one.
  EXPECT_FALSE(item.Read(list, 1));
  ASSERT_TRUE(item.Read(list, 2));
  EXPECT_TRUE(item.IsArray(2));
  EXPECT_TRUE(item.Elements(2).empty());
  EXPECT_EQ(item.Text(1), "");  // nothing carried over from the first item
}

}  // namespace
}  // namespace morvanta::providers
