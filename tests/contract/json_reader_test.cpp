/*
 * Checks how JSON text is turned into the contract records: which spellings a member accepts, what
 * a missing, null, repeated or unknown member does, and which documents are refused outright. The
 * tests go through two small helpers that wrap HttpJson::Read, one returning the record and one
 * only whether the text was refused. Record types serve as samples of member kinds, such as 64-bit
 * ids, 32-bit limits, optional strings and arrays. JsonObject is the exception, since it keeps the
 * document itself and has its own rule for repeated names.
 */
#include <gtest/gtest.h>

#include <string>

#include "contract/catalogue_records.h"
#include "contract/json_object.h"
#include "contract/profile_records.h"
#include "contract/source_records.h"

namespace morvanta::contract {
namespace {

// An empty result has two meanings: the text was refused, or it was the document null, which is
// read without error but holds no record. The optional flag tells them apart and is set on every
// call that passes it.
template <class T>
std::optional<T> Read(std::string_view text, bool* refused = nullptr) {
  std::optional<T> out;
  JsonReadError error;
  const bool ok = HttpJson::Read<T>(text, out, error);
  if (refused) *refused = !ok;
  if (!ok) return std::nullopt;
  return out;
}

template <class T>
bool Refused(std::string_view text) {
  bool refused = false;
  Read<T>(text, &refused);
  return refused;
}

TEST(JsonReaderTest, NamesMatchWithoutRegardToCase) {
  EXPECT_EQ(Read<ConnectBody>(R"({"Server_URL":"http://a","USERNAME":"u"})"),
            (ConnectBody{"http://a", "u", std::nullopt, std::nullopt}));
  // "serverUrl" is another name: passed over.
  EXPECT_EQ(Read<ConnectBody>(R"({"serverUrl":"http://a"})"), ConnectBody{});
}

TEST(JsonReaderTest, EmptyObjectGivesEmptyMembersAndDeclaredDefaults) {
  EXPECT_EQ(Read<ConnectBody>("{}"), ConnectBody{});
  EXPECT_EQ(Read<FrameBody>("{}"), FrameBody{});
  EXPECT_EQ(Read<ProgressBody>("{}"), ProgressBody{});
  const auto health = Read<HealthResponse>("{}");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, std::nullopt);
  // A missing member takes the default its record declares: "instance" becomes an empty string,
  // while "status" stays without a value.
  EXPECT_EQ(health->instance, std::string());
}

TEST(JsonReaderTest, NullIsNoRecordAndOtherTopLevelValuesAreRefused) {
  // Starts as true so that the check below proves the call cleared it.
  bool refused = true;
  EXPECT_EQ(Read<ConnectBody>("null", &refused), std::nullopt);
  EXPECT_FALSE(refused);
  EXPECT_TRUE(Refused<ConnectBody>("[]"));
  EXPECT_TRUE(Refused<ConnectBody>("\"x\""));
  EXPECT_TRUE(Refused<ConnectBody>("42"));
}

TEST(JsonReaderTest, IntegersFromNumbersAndNumericText) {
  EXPECT_EQ(Read<FrameBody>(R"({"profile_id":"42"})")->profile_id, 42);
  EXPECT_EQ(Read<FrameBody>(R"({"profile_id":-7})")->profile_id, -7);
  EXPECT_EQ(Read<ChannelPreferenceBody>(R"({"sort_order":"3"})")->sort_order, 3);
  EXPECT_EQ(Read<ParentalSettings>(R"({"age_limit":"12"})")->age_limit, 12);
  EXPECT_EQ(Read<FrameBody>(R"({"profile_id":9223372036854775807})")->profile_id, INT64_MAX);
  // Only a plain run of digits with an optional minus is an integer, in quotes or not. So 42.0 and
  // 1e2 are refused although they are whole numbers, and so are "+42" and a leading blank.
  // 9223372036854775808 is one more than the 64-bit maximum accepted above.
  const char* refused[] = {
      R"({"profile_id":42.0})",   R"({"profile_id":"4.2e1"})", R"({"profile_id":""})",
      R"({"profile_id":"+42"})",  R"({"profile_id":" 42"})",   R"({"profile_id":1e2})",
      R"({"profile_id":null})",   R"({"profile_id":true})",    R"({"profile_id":[1]})",
      R"({"profile_id":9223372036854775808})", R"({"profile_id":"abc"})",
  };
  for (const char* text : refused) EXPECT_TRUE(Refused<FrameBody>(text)) << text;
  EXPECT_TRUE(Refused<ParentalSettings>(R"({"age_limit":12.5})"));
  // This member is 32 bits wide: 2147483648 is one past its maximum and is refused, not wrapped to
  // a negative number. The same limit holds when the number arrives as text.
  EXPECT_TRUE(Refused<ParentalSettings>(R"({"age_limit":2147483648})"));
  EXPECT_TRUE(Refused<M3uImportResponse>(R"({"imported":"2147483648"})"));
}

TEST(JsonReaderTest, BooleansStringsAndNulls) {
  EXPECT_EQ(Read<ChannelPreferenceBody>(R"({"favourite":true,"hidden":null})")->favourite, true);
  // Numbers may come as text, but booleans may not: 1 and "true" are both refused.
  EXPECT_TRUE(Refused<ChannelPreferenceBody>(R"({"favourite":1})"));
  EXPECT_TRUE(Refused<ChannelPreferenceBody>(R"({"favourite":"true"})"));
  EXPECT_TRUE(Refused<ProgressBody>(R"({"completed":"true"})"));
  EXPECT_TRUE(Refused<ConnectBody>(R"({"username":5})"));
  // For an optional member null reads the same as leaving it out, so the record cannot tell the
  // two apart.
  EXPECT_EQ(Read<ServerPatch>(R"({"name":null})"), ServerPatch{});
  // A number member that cannot hold null refuses it; a missing one is 0.
  EXPECT_TRUE(Refused<ProgressBody>(R"({"position_ms":null})"));
  EXPECT_EQ(Read<ProgressBody>(R"({"profile_id":"7"})")->profile_id, 7);
}

TEST(JsonReaderTest, UnknownMembersAreSkippedAndTheLastDuplicateWins) {
  // The unknown member is skipped with its whole nested value, and reading goes on at the right
  // place behind it.
  EXPECT_EQ(Read<M3uUrlBody>(R"({"extra":{"a":[1,{"b":[null]}]},"url":"u","url":"v"})"),
            (M3uUrlBody{"v", std::nullopt}));
}

TEST(JsonReaderTest, RepeatedMembersAreEachReadInDocumentOrder) {
  // Every occurrence is read and checked, whatever its spelling; the last one stands.
  EXPECT_TRUE(Refused<ConnectBody>(R"({"username":5,"username":"u"})"));
  EXPECT_TRUE(Refused<ConnectBody>(R"({"username":"u","UserName":5})"));
  EXPECT_EQ(Read<ConnectBody>(R"({"username":"a","USERNAME":"b","username":"c"})")->username, "c");
  // A final null also counts as the last occurrence and clears the value read before it.
  EXPECT_EQ(Read<ConnectBody>(R"({"username":"a","USERNAME":"b","username":null})")->username, std::nullopt);
  // Also inside arrays and nested values.
  const auto items = Read<std::vector<ConnectBody>>(R"([{"name":"x","Name":"y","name":"z"},{"name":"w"}])");
  ASSERT_TRUE(items);
  EXPECT_EQ((*items)[0].name, "z");
  EXPECT_EQ((*items)[1].name, "w");
}

TEST(JsonReaderTest, JsonObjectKeepsOnlyTheLastOccurrenceOfARepeatedName) {
  const auto body = Read<JsonObject>(R"({"a":1,"b":{"x":1,"x":2},"A":3,"a":4})");
  ASSERT_TRUE(body);
  EXPECT_EQ(*body->Find("a"), 4);
  // Here names repeat only when spelled alike, so "A" and "a" both stay. The surviving "a" stands
  // where its last occurrence was, behind "b" and "A", and nested objects follow the same rule.
  EXPECT_EQ(body->node, Json::parse(R"({"b":{"x":2},"A":3,"a":4})"));
  EXPECT_EQ(body->node.dump(), R"({"b":{"x":2},"A":3,"a":4})");
}

TEST(JsonReaderTest, ArraysOfIntegersAndOfStrings) {
  EXPECT_EQ(Read<ChannelOrderBody>(R"({"stream_ids":[]})")->stream_ids, std::vector<std::int64_t>{});
  // Null gives no list, which is kept distinct from the empty list above.
  EXPECT_EQ(Read<ChannelOrderBody>(R"({"stream_ids":null})")->stream_ids, std::nullopt);
  EXPECT_EQ(Read<EpgRefreshBody>(R"({"stream_ids":[3,"4"]})")->stream_ids, (std::vector<std::int64_t>{3, 4}));
  EXPECT_TRUE(Refused<EpgRefreshBody>(R"({"stream_ids":[3,null]})"));
  EXPECT_TRUE(Refused<EpgRefreshBody>(R"({"stream_ids":[1.5]})"));
  EXPECT_TRUE(Refused<EpgRefreshBody>(R"({"stream_ids":5})"));
  // Whether an element may be null depends on the element type: these optional strings allow it,
  // the integers above do not. The number 12 is not converted to text.
  const auto locked = Read<LockedCategories>(R"({"cat_ids":["12",null]})");
  EXPECT_EQ(locked->cat_ids, (std::vector<std::optional<std::string>>{"12", std::nullopt}));
  EXPECT_TRUE(Refused<LockedCategories>(R"({"cat_ids":[12]})"));
}

TEST(JsonReaderTest, ProgressBodyComputesPositionAndNeverReadsIt) {
  auto body = Read<ProgressBody>(R"({"position_ms":90500.7,"duration_ms":0.4})");
  // Fractions are cut off, not rounded: 90500.7 gives 90500 and 0.4 gives 0.
  EXPECT_EQ(body->position(), 90500);
  EXPECT_EQ(body->duration(), 0);
  EXPECT_EQ(Read<ProgressBody>(R"({"duration_ms":null})")->duration(), std::nullopt);
  // "position" and "duration" are computed members and are passed over on input. Otherwise the
  // text "x" would be refused, and 5 would compete with the 1000 taken from "position_ms".
  EXPECT_EQ(Read<ProgressBody>(R"({"position_ms":1000,"position":5,"duration":"x"})")->position(), 1000);
  EXPECT_EQ(Read<ProgressBody>(R"({"position_ms":"1234.5"})")->position_ms, 1234.5);
}

TEST(JsonReaderTest, WholeTruncatesAndSaturates) {
  // Negative values, NaN and infinity all give 0, but a finite value that is too large stops at
  // the 64-bit maximum. 9223372036854775808.0 is 2 to the power of 63, the smallest double past
  // that maximum, so it marks the edge where a plain cast would be undefined.
  const std::pair<double, std::int64_t> cases[] = {
      {1500.9, 1500}, {0.99, 0}, {-5, 0}, {0, 0}, {1e19, INT64_MAX}, {9223372036854775808.0, INT64_MAX},
      {std::numeric_limits<double>::quiet_NaN(), 0}, {std::numeric_limits<double>::infinity(), 0},
  };
  for (const auto& [x, expected] : cases) EXPECT_EQ(ProgressBody::Whole(x), expected) << x;
}

TEST(JsonReaderTest, DocumentRulesRefuseCommentsTrailingCommasAndDeepNesting) {
  EXPECT_TRUE(Refused<ConnectBody>(R"({"name":"a" /* c */})"));
  EXPECT_TRUE(Refused<ConnectBody>("{\"name\":\"a\" // c\n}"));
  EXPECT_TRUE(Refused<ConnectBody>(R"({"name":"a",})"));
  EXPECT_TRUE(Refused<ChannelOrderBody>(R"({"stream_ids":[1,2,]})"));
  EXPECT_TRUE(Refused<ConnectBody>("{"));
  EXPECT_TRUE(Refused<ConnectBody>(""));
  EXPECT_TRUE(Refused<ConnectBody>("{\"name\":\"\xFF\"}"));  // not UTF-8
  // 64 levels in all are read; 65 are refused.
  auto nested = [](int levels) {
    // The object is one level and the brackets add levels - 1, so nested(64) is "{" plus 63 "[".
    // The member "x" is unknown to the record, so the limit also holds inside skipped values.
    return "{\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_FALSE(Refused<ConnectBody>(nested(64)));
  EXPECT_TRUE(Refused<ConnectBody>(nested(65)));
  // A leading UTF-8 byte order mark is passed over.
  EXPECT_EQ(Read<ConnectBody>("\xEF\xBB\xBF{\"name\":\"b\"}")->name, "b");
}

TEST(JsonReaderTest, JsonObjectKeepsTheDocumentAndFindsKeysWithoutCase) {
  const auto body = Read<JsonObject>(R"({"Max_Bytes":5,"nested":{"a":1}})");
  ASSERT_TRUE(body);
  ASSERT_NE(body->Find("max_bytes"), nullptr);
  EXPECT_EQ(*body->Find("max_bytes"), 5);
  EXPECT_EQ(body->Find("missing"), nullptr);
  // Lookup ignores case, but the stored key keeps the spelling of the document.
  EXPECT_EQ(body->node.begin().key(), "Max_Bytes");
  EXPECT_TRUE(Refused<JsonObject>("[1]"));
}

}  // namespace
}  // namespace morvanta::contract
