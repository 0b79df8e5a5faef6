/*
 * Checks how the episode answer of a provider, an object of season numbers with arrays of
 * episodes, becomes rows, and how XtreamValues reads the loosely typed members. Store returns the
 * number of episodes written and writes nothing unless the series already exists on that server.
 * The value table at the end fixes the conversion rules that explain many of the expected rows in
 * the first test.
 */
#include "providers/episode_store.h"

#include <gtest/gtest.h>

#include "host/cancellation.h"
#include "providers/xtream_values.h"
#include "sync_test_support.h"

namespace morvanta::providers {
namespace {

using Json = nlohmann::ordered_json;

class EpisodeStoreTest : public CatalogueDbTest {
 protected:
  // Series 7 has to exist first, since episodes of an unknown series are not stored.
  void SetUp() override {
    db_.Execute("INSERT INTO series(series_id, server_id, name) VALUES (7, @p0, 'Coast Guard')", {server_id_});
  }
  Json Episodes() {
    return db_.Query("SELECT ep_id, season_num, episode_num, title, container_extension, duration_ms, air_date "
                     "FROM episodes ORDER BY season_num, episode_num");
  }
};

TEST_F(EpisodeStoreTest, StoresEverySeasonWithLenientMembersAndSkipsWhatHasNoId) {
  const Json episodes = Json::parse(R"({
    "1": [
      {"id": "101", "episode_num": 1, "title": "Pilot", "container_extension": "mkv",
       "info": {"duration_secs": "2700"}, "air_date": "2020-01-01"},
      {"id": 102, "episode_num": "2", "title": 42, "info": {"duration_secs": "1,5"}},
      {"id": "1.0", "episode_num": 3, "title": "no integer id"},
      {"episode_num": 4, "title": "no id at all"},
      "not an object"
    ],
    " 02 ": [{"id": 201, "episode_num": "7.0", "air_date": true, "info": "not an object"}],
    "S3": [{"id": 301}],
    "4": {"not": "an array"}
  })");
  // Three of the listed episodes qualify. "1.0" is no integer id, season "S3" is no number, so its
  // valid episode 301 is lost as well, and season "4" is not an array; " 02 " is trimmed and read
  // as 2.
  EXPECT_EQ(EpisodeStore::Store(db_, 7, server_id_, episodes), 3);
  // Durations are seconds times 1000: "2700" gives 2700000, and "1,5" gives 15000 because the
  // comma is dropped and 15 remains. An episode number of "7.0" is no integer and becomes 0.
  EXPECT_EQ(Episodes(), Json::parse(R"([
    {"ep_id":101,"season_num":1,"episode_num":1,"title":"Pilot","container_extension":"mkv","duration_ms":2700000,"air_date":"2020-01-01"},
    {"ep_id":102,"season_num":1,"episode_num":2,"title":"42","container_extension":"mp4","duration_ms":15000,"air_date":""},
    {"ep_id":201,"season_num":2,"episode_num":0,"title":"","container_extension":"mp4","duration_ms":0,"air_date":"true"}
  ])"));

  // Stored again, a row is replaced whole: columns the store does not write go back to null.
  db_.Execute("UPDATE episodes SET intro_start_ms=5 WHERE ep_id=101");
  // This differs from the catalogue lists, where updating a series keeps the columns the list does
  // not carry.
  EXPECT_EQ(EpisodeStore::Store(db_, 7, server_id_, Json::parse(R"({"1":[{"id":101,"title":"Again"}]})")), 1);
  EXPECT_EQ(db_.QuerySingle("SELECT title, intro_start_ms FROM episodes WHERE ep_id=101"),
            Json::parse(R"({"title":"Again","intro_start_ms":null})"));
}

TEST_F(EpisodeStoreTest, StoresNothingForASeriesThatIsNotStoredOrAnAnswerThatIsNotAnObject) {
  const Json episodes = Json::parse(R"({"1":[{"id":1}]})");
  // Series 8 does not exist, and series 7 belongs to another server, so the id alone is not
  // enough. A top-level array gives 0 without throwing.
  EXPECT_EQ(EpisodeStore::Store(db_, 8, server_id_, episodes), 0);
  EXPECT_EQ(EpisodeStore::Store(db_, 7, server_id_ + 1, episodes), 0);
  EXPECT_EQ(EpisodeStore::Store(db_, 7, server_id_, Json::parse(R"([{"id":1}])")), 0);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM episodes"), 0);
}

TEST_F(EpisodeStoreTest, ACancelledStoreWritesNothing) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(EpisodeStore::Store(db_, 7, server_id_, Json::parse(R"({"1":[{"id":1}]})"), stop.get_token()),
               host::OperationCancelled);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM episodes"), 0);
}

// Text keeps the spaces of " -12 " while Number ignores them. Number wants a whole integer within
// 64 bits, so "12.0" and the twenty-digit value give nothing, though Numeric reads them as 12 and
// 1e20. Numeric drops commas, which turns "1,5" into 15.
TEST(XtreamValues, ReadTextIntegersAndNumbersAsTheAccountRoutesDo) {
  struct Case {
    const char* json;
    std::optional<std::string> text;
    std::optional<std::int64_t> number;
    std::optional<double> numeric;
  };
  const Case cases[] = {
      {"null", std::nullopt, std::nullopt, std::nullopt},
      {R"("12")", "12", 12, 12.0},
      {R"(" -12 ")", " -12 ", -12, -12.0},
      {"12", "12", 12, 12.0},
      {"12.5", "12.5", std::nullopt, 12.5},
      {R"("12.0")", "12.0", std::nullopt, 12.0},
      {R"("1,5")", "1,5", std::nullopt, 15.0},
      {R"("")", "", std::nullopt, std::nullopt},
      {"true", "true", std::nullopt, std::nullopt},
      {R"({"a":1})", R"({"a":1})", std::nullopt, std::nullopt},
      {R"("abc")", "abc", std::nullopt, std::nullopt},
      {R"("99999999999999999999")", "99999999999999999999", std::nullopt, 1e20},
  };
  for (const Case& c : cases) {
    const Json value = Json::parse(c.json);
    EXPECT_EQ(XtreamValues::Text(&value), c.text) << c.json;
    EXPECT_EQ(XtreamValues::Number(&value), c.number) << c.json;
    EXPECT_EQ(XtreamValues::Numeric(&value), c.numeric) << c.json;
  }
  // A null pointer gives the same result as a JSON null, so a caller can pass on a failed member
  // lookup directly.
  EXPECT_EQ(XtreamValues::Text(nullptr), std::nullopt);
}

}  // namespace
}  // namespace morvanta::providers
