// Provider browsing ("/api/xtream" categories, streams and series info) over loopback against
// the running back end: stored rows first, the provider only when there are none.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "data/database.h"
#include "support/fake_provider.h"
#include "support/running_backend.h"

namespace morvanta::testing {
namespace {

using Json = nlohmann::ordered_json;

class ProviderBrowsing : public ::testing::Test {
 protected:
  ProviderBrowsing() {
    provider_.ServeXtream("testuser", "testpass");
    const HttpResult connected = backend_.Post(
        "/api/xtream/connect",
        Json{{"server_url", provider_.BaseUrl()}, {"username", "testuser"}, {"password", "testpass"}}.dump());
    EXPECT_EQ(connected.status, 200) << connected.body;
    id_ = std::to_string(Json::parse(connected.body)["server_id"].get<std::int64_t>());
  }
  Json GetJson(const std::string& target, int status = 200) {
    const HttpResult result = backend_.Get(target);
    EXPECT_EQ(result.status, status) << target << " " << result.body;
    EXPECT_EQ(result.Header("Content-Type"), "application/json") << target;
    return Json::parse(result.body);
  }

  FakeProvider provider_;
  RunningBackend backend_;
  data::Database db_{backend_.DatabasePath()};
  std::string id_;
};

TEST_F(ProviderBrowsing, CategoriesComeFromTheProviderOnceThenFromStorage) {
  provider_.InjectFault("/player_api.php", FakeReply::Json(R"([
    {"category_id":"3","category_name":"XXX Late","parent_id":"7"},
    {"category_id":4,"category_name":"News"},
    "not an object",
    {"category_id":"5","category_name":"Movies","parent_id":2}])"));
  const Json first = GetJson("/api/xtream/categories/vod?server_id=" + id_ + "&safe_mode=TRUE");
  EXPECT_EQ(first, Json::parse(R"([{"category_id":4,"category_name":"News"},
                                   {"category_id":"5","category_name":"Movies","parent_id":2}])"));
  EXPECT_EQ(provider_.LastRequest().QueryValue("action"), "get_vod_categories");

  provider_.ClearRequests();
  EXPECT_EQ(GetJson("/api/xtream/categories/vod?server_id=" + id_), Json::parse(R"([
    {"cat_id":"4","server_id":)" + id_ + R"(,"type":"vod","name":"News","num":0},
    {"cat_id":"5","server_id":)" + id_ + R"(,"type":"vod","name":"Movies","num":2},
    {"cat_id":"3","server_id":)" + id_ + R"(,"type":"vod","name":"XXX Late","num":7}])"));
  EXPECT_EQ(GetJson("/api/xtream/categories/vod?server_id=" + id_ + "&safe_mode=true").size(), 2u);
  EXPECT_EQ(GetJson("/api/xtream/categories/vod?server_id=" + id_ + "&safe_mode=false").size(), 3u);
  EXPECT_EQ(provider_.RequestCount(), 0u);

  // A failed provider request answers [] and stores nothing.
  provider_.InjectFault("/player_api.php", FakeReply::Status(500));
  EXPECT_EQ(GetJson("/api/xtream/categories/series?server_id=" + id_), Json::array());
  EXPECT_EQ(db_.QuerySingle("SELECT count(*) AS n FROM categories WHERE type='series'")->at("n"), 0);

  EXPECT_EQ(GetJson("/api/xtream/categories/movie?server_id=" + id_, 400), Json::parse(R"({"code":"playback.unsupported_content"})"));
  EXPECT_EQ(GetJson("/api/xtream/categories/live?server_id=999", 404), Json::parse(R"({"code":"playback.server_missing"})"));
}

TEST_F(ProviderBrowsing, StreamsAreFetchedWhenNoneAreStoredAndCappedByName) {
  EXPECT_EQ(GetJson("/api/xtream/streams/Live?server_id=" + id_, 400), Json::parse(R"({"code":"playback.unsupported_content"})"));
  EXPECT_EQ(GetJson("/api/xtream/streams/live?server_id=999", 404), Json::parse(R"({"code":"playback.server_missing"})"));

  const Json live = GetJson("/api/xtream/streams/live?server_id=" + id_);
  ASSERT_EQ(live.size(), 4u);
  std::vector<std::string> columns;
  for (const auto& [key, value] : live[0].items()) columns.push_back(key);
  EXPECT_EQ(columns, (std::vector<std::string>{"stream_id", "server_id", "category_id", "name", "stream_icon", "num",
                                               "epg_channel_id", "added", "tv_archive", "tv_archive_duration",
                                               "thumbnail", "quality", "base_name"}));
  EXPECT_LE(live[0]["name"].get<std::string>(), live[1]["name"].get<std::string>());
  // A category without streams asks the provider again and still answers [].
  provider_.ClearRequests();
  EXPECT_EQ(GetJson("/api/xtream/streams/live?server_id=" + id_ + "&category_id=nothing"), Json::array());
  EXPECT_EQ(provider_.LastRequest().QueryValue("action"), "get_live_streams");
  EXPECT_EQ(GetJson("/api/xtream/streams/live?server_id=" + id_ + "&category_id=1").size(),
            db_.QuerySingle("SELECT count(*) AS n FROM channels WHERE category_id='1'")->at("n").get<std::size_t>());

  // Stored rows answer without a provider request: at most 2000, by name.
  db_.Execute("INSERT INTO servers(id, name, server_url) VALUES (77, 'gone', 'http://127.0.0.1:1')");
  db_.Execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2001) "
              "INSERT INTO movies(stream_id, server_id, name) SELECT i, 77, printf('film %05d', 2002 - i) FROM n");
  const Json films = GetJson("/api/xtream/streams/vod?server_id=77");
  ASSERT_EQ(films.size(), 2000u);
  EXPECT_EQ(films[0]["name"], "film 00001");
  EXPECT_EQ(films[1999]["name"], "film 02000");
}

TEST_F(ProviderBrowsing, SeriesInfoAnswersTheProviderAndStoresEpisodesOfAStoredSeries) {
  const std::string target = "/api/xtream/series/15120/info?server_id=" + id_;
  const Json answer = GetJson(target);
  EXPECT_TRUE(answer.contains("episodes"));
  EXPECT_EQ(provider_.LastRequest().QueryValue("series_id"), "15120");
  EXPECT_EQ(db_.QuerySingle("SELECT count(*) AS n FROM episodes")->at("n"), 0);  // the series is not stored

  db_.Execute("INSERT INTO series(series_id, server_id, name) VALUES (15120, @p0, 'Medical Heroes')", {std::stoll(id_)});
  EXPECT_EQ(GetJson(target), answer);
  EXPECT_EQ(db_.Query("SELECT ep_id, season_num, episode_num FROM episodes ORDER BY episode_num"),
            Json::parse(R"([{"ep_id":935666,"season_num":1,"episode_num":1},{"ep_id":935727,"season_num":1,"episode_num":2}])"));

  provider_.InjectFault("/player_api.php", FakeReply::Html(503));
  EXPECT_EQ(GetJson(target), Json::object());
  EXPECT_EQ(GetJson("/api/xtream/series/15120/info?server_id=999", 404), Json::parse(R"({"code":"playback.server_missing"})"));
}

}  // namespace
}  // namespace morvanta::testing
