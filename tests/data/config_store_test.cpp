/*
 * Exercises the key-value settings table and the lenient reading of numbers from JSON. The store
 * tests run on a temporary database whose tables the fixture creates first, and reach it both
 * through the database object and through an open connection. The JSON test needs no database and
 * shows that unusable values read as zero.
 */
#include "data/config_store.h"

#include "data/json_numbers.h"
#include "data/schema.h"
#include "data_test_support.h"

namespace morvanta::data {
namespace {

class ConfigStoreTest : public DatabaseTestBase {
 protected:
  void SetUp() override { Schema::Apply(db_); }
};

TEST_F(ConfigStoreTest, SharedKeysAreBuiltFromTheirIds) {
  EXPECT_EQ(ConfigStore::StreamUrlKey(3, 1200), "stream_url_3_1200");
  EXPECT_EQ(ConfigStore::SyncProgressKey(12), "sync_progress_12");
}

TEST_F(ConfigStoreTest, SetReplacesAndDeleteRemoves) {
  EXPECT_FALSE(ConfigStore::Get(db_, "k"));
  ConfigStore::Set(db_, "k", "one");
  EXPECT_EQ(ConfigStore::Get(db_, "k"), "one");
  // An empty string is a stored value, distinct from a missing key: Get returns "" here and an
  // empty optional after Delete.
  ConfigStore::Set(db_, "k", "");
  EXPECT_EQ(ConfigStore::Get(db_, "k"), "");
  ConfigStore::Delete(db_, "k");
  EXPECT_FALSE(ConfigStore::Get(db_, "k"));
  ConfigStore::Delete(db_, "never there");
  auto connection = db_.Open();
  ConfigStore::Set(connection, "c", "it's");
  EXPECT_EQ(ConfigStore::Get(connection, "c"), "it's");
}

TEST_F(ConfigStoreTest, StreamUrlOpensWhatIsStored) {
  testing::TempFolder keys;
  security::SubscriptionSecrets secrets(keys / "secret.key");
  // StreamUrl answers a missing entry with an empty string, unlike Get, so its callers cannot tell
  // the two apart.
  EXPECT_EQ(ConfigStore::StreamUrl(db_, secrets, 3, 41), "");
  // An address stored without sealing comes back unchanged; only the second one below has to be
  // opened with the key.
  ConfigStore::Set(db_, ConfigStore::StreamUrlKey(3, 41), "http://plain/before/sealing");
  EXPECT_EQ(ConfigStore::StreamUrl(db_, secrets, 3, 41), "http://plain/before/sealing");
  ConfigStore::Set(db_, ConfigStore::StreamUrlKey(3, 42), secrets.Seal("http://sealed/one"));
  EXPECT_EQ(ConfigStore::StreamUrl(db_, secrets, 3, 42), "http://sealed/one");
}

TEST(JsonNumbers, ReadsNumbersAndNumericText) {
  struct Case { Json value; double expected; };
  // Text may carry spaces, a plus sign or an exponent, but a comma or a trailing "e" makes the
  // whole text read as 0. Booleans give 0 as well, so true does not become 1.
  const Case cases[] = {
      {12.5, 12.5},        {Json(" 12.5 "), 12.5}, {Json("1e3"), 1000},   {Json("-4"), -4},
      {Json("+.5"), 0.5},  {Json("5."), 5},        {42, 42},              {Json(std::uint64_t{7}), 7},
      {Json("1,000"), 0},  {Json("abc"), 0},       {Json("0x10"), 0},     {Json("1e"), 0},
      {Json(""), 0},       {Json("inf"), 0},       {true, 0},             {false, 0},
      {Json::array({1}), 0}, {Json::object(), 0},  {nullptr, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonNumbers::Read(c.value), c.expected) << c.value.dump();
  EXPECT_EQ(JsonNumbers::Read(nullptr), 0);
  EXPECT_TRUE(std::isinf(JsonNumbers::Read(Json("-Infinity"))));
  // NaN is unequal to itself, so it cannot sit in the table above, which compares with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(JsonNumbers::Read(Json("NaN"))));
}

}  // namespace
}  // namespace morvanta::data
