// "/api/history", "/api/settings" and "/api/ratings" over loopback, round-tripping through the
// running back end's own SQLite file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "data/database.h"
#include "support/catalogue_backend.h"
#include "support/running_backend.h"
#include "support/temp_folder.h"

namespace morvanta::testing {
namespace {

using Json = nlohmann::ordered_json;

// Checks watch history, watchlist, ratings and settings by sending HTTP requests and comparing the
// JSON replies, often byte for byte, so key order counts too. The fixture starts a back end for
// each test, then opens a second connection to its database to seed a small catalogue. Requests
// change the state, while direct SQL overwrites timestamps so that newest-first lists have a fixed
// order. Within a test the steps build on each other: later counts and lists depend on the rows
// earlier requests left behind.
class HistorySettingsRatingsTest : public ::testing::Test {
 protected:
  // The back end must be up before this connection opens, since the inserts rely on its tables
  // being there.
  HistorySettingsRatingsTest() : db_(backend_.DatabasePath()) {
    db_.Execute("INSERT INTO servers(id, name, server_url) VALUES(5, 'Five', 'http://127.0.0.1:1'), (6, 'Six', 'http://127.0.0.1:2')");
    db_.Execute("INSERT INTO movies(stream_id, server_id, category_id, name, stream_icon) VALUES(10, 5, '3', 'Film', 'http://i/f.jpg')");
    // Series 8 has no category and no cover, which feeds the null and empty-string checks on the
    // recent list.
    db_.Execute("INSERT INTO series(series_id, server_id, category_id, name, cover) VALUES(7, 5, '4', 'Show', 'http://i/s.jpg'),"
                "(8, 6, NULL, 'Other show', NULL)");
    // Episode id 71 exists on both servers under different series, so a lookup that ignores
    // server_id would show the wrong title.
    db_.Execute("INSERT INTO episodes(ep_id, series_id, server_id, season_num, episode_num, title) VALUES"
                "(71, 7, 5, 1, 1, 'E1'), (72, 7, 5, 1, 2, 'E2'), (73, 7, 5, 1, 3, 'E3'), (71, 8, 6, 1, 1, 'Other E1')");
    db_.Execute("INSERT INTO channels(stream_id, server_id, category_id, name) VALUES(1, 5, '2', 'Channel')");
  }
  // Leaving out body sends none at all, which the routes answer differently from an empty object:
  // PUT /api/settings gives 400 with no body but a named code for {}.
  HttpResult Send(const std::string& method, const std::string& target, std::optional<std::string> body = std::nullopt) {
    return backend_.Send(method, target, std::move(body));
  }
  // ASSERT_EQ needs a void function and leaves just this helper on failure; the calling test runs
  // on.
  void Progress(const std::string& body) {
    ASSERT_EQ(Send("POST", "/api/history/progress", body).body, R"({"ok":true})") << body;
  }
  // Matches type and id but not server or profile, so it stamps the rows of both servers if both
  // hold the id.
  void WatchedAt(const char* type, std::int64_t id, std::int64_t at) {
    db_.Execute("UPDATE watch_history SET watched_at=@p0 WHERE content_type=@p1 AND content_id=@p2", {at, type, id});
  }

  // Declared before db_ so that it is built first and destroyed last; the connection closes while
  // the back end still exists.
  RunningBackend backend_;
  data::Database db_;
};

TEST_F(HistorySettingsRatingsTest, ProgressResumeContinueAndRecentRoundTrip) {
  // The fraction is cut, not rounded: 1234.9 is stored as 1234. A missing duration reads back as
  // 0.
  Progress(R"({"profile_id":1,"content_type":"movie","content_id":10,"server_id":5,"position_ms":1234.9})");
  EXPECT_EQ(Send("GET", "/api/history/resume/1?content_type=movie&content_id=10&server_id=5").body,
            R"({"position_ms":1234,"duration_ms":0})");
  Progress(R"({"profile_id":1,"content_type":"movie","content_id":10,"server_id":5,"position_ms":2000,"duration_ms":5400000})");
  // A negative position becomes 0, and a duration of 0 leaves the known 5400000 in place.
  Progress(R"({"profile_id":1,"content_type":"movie","content_id":10,"server_id":5,"position_ms":-5,"duration_ms":0})");
  const auto resume = Send("GET", "/api/history/resume/1?content_type=movie&content_id=10&server_id=5");
  EXPECT_EQ(resume.body, R"({"position_ms":0,"duration_ms":5400000})");
  EXPECT_EQ(resume.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(Send("GET", "/api/history/resume/1?content_type=movie&content_id=99&server_id=5").body,
            R"({"position_ms":0,"duration_ms":0})");
  EXPECT_EQ(Send("GET", "/api/history/resume/1?content_type=movie&content_id=x&server_id=5").status, 400);

  Progress(R"({"profile_id":1,"content_type":"movie","content_id":10,"server_id":5,"position_ms":60000})");
  // Stamps the episodes 171, 172 and 173. This runs before server 6's episode 71 is posted, so
  // that row gets its own time below.
  for (int ep : {71, 72, 73}) {
    Progress(R"({"profile_id":1,"content_type":"episode","content_id":)" + std::to_string(ep) +
             R"(,"server_id":5,"position_ms":1000,"duration_ms":2000})");
    WatchedAt("episode", ep, 100 + ep);
  }
  Progress(R"({"profile_id":1,"content_type":"live","content_id":1,"server_id":5,"position_ms":5})");
  // completed keeps this row out of the continue list, while the recent list still shows it.
  Progress(R"({"profile_id":1,"content_type":"episode","content_id":71,"server_id":6,"position_ms":5,"completed":true})");
  WatchedAt("movie", 10, 300);
  WatchedAt("live", 1, 400);
  db_.Execute("UPDATE watch_history SET watched_at=50 WHERE server_id=6");

  // An empty limit is accepted. The live row is left out although it is the newest, and the three
  // episodes of one series stay separate. Episodes take their poster and category from the series,
  // and the movie keeps its duration although the last progress call sent none.
  const auto next = Send("GET", "/api/history/continue/1?limit=");
  EXPECT_EQ(next.Header("Content-Type"), "application/json");
  EXPECT_EQ(next.body,
            R"([{"content_type":"movie","content_id":10,"server_id":5,"position_ms":60000,"duration_ms":5400000,"watched_at":300,"frame_key":null,"name":"Film","poster":"http://i/f.jpg","category_id":"3"},)"
            R"({"content_type":"episode","content_id":73,"server_id":5,"position_ms":1000,"duration_ms":2000,"watched_at":173,"frame_key":null,"name":"E3","poster":"http://i/s.jpg","category_id":"4","series_name":"Show"},)"
            R"({"content_type":"episode","content_id":72,"server_id":5,"position_ms":1000,"duration_ms":2000,"watched_at":172,"frame_key":null,"name":"E2","poster":"http://i/s.jpg","category_id":"4","series_name":"Show"},)"
            R"({"content_type":"episode","content_id":71,"server_id":5,"position_ms":1000,"duration_ms":2000,"watched_at":171,"frame_key":null,"name":"E1","poster":"http://i/s.jpg","category_id":"4","series_name":"Show"}])");
  const Json recent = JsonBody(Send("GET", "/api/history/recent/1"));
  // Recent folds a series into its latest episode: 73 stands for 71 to 73 of series 7. The times
  // 400, 300, 173 and 50 give the order, and the last 71 is server 6's.
  EXPECT_EQ(Column(recent, "content_id"), (std::vector<std::string>{"1", "10", "73", "71"}));
  EXPECT_EQ(Column(recent, "series_id"), (std::vector<std::string>{"null", "null", "7", "8"}));
  EXPECT_EQ(recent[3]["name"], "Other E1");
  // A missing cover turns into an empty string, whereas a missing category stays null.
  EXPECT_EQ(recent[3]["poster"], "");
  EXPECT_TRUE(recent[3]["category_id"].is_null());
  EXPECT_EQ(recent[3]["series_name"], "Other show");
  EXPECT_FALSE(recent[0].contains("series_name"));
  EXPECT_EQ(JsonBody(Send("GET", "/api/history/recent/1?limit=1")).size(), 1u);

  // Content types are compared with case, so "Movie" is refused.
  EXPECT_EQ(Send("POST", "/api/history/progress", R"({"profile_id":1,"content_type":"Movie"})").body,
            R"({"code":"playback.unsupported_content"})");
  EXPECT_EQ(Send("POST", "/api/history/progress", R"({"profile_id":9,"content_type":"movie"})").status, 404);
  EXPECT_EQ(Send("POST", "/api/history/progress").status, 400);
  // Without a server the delete takes episode 71 from both servers. Six rows were stored, so four
  // are left for the next call.
  EXPECT_EQ(Send("DELETE", "/api/history/1/episode/71").body, R"({"ok":true,"removed":2})");
  EXPECT_EQ(Send("DELETE", "/api/history/1").body, R"({"ok":true,"removed":4})");
  EXPECT_EQ(Send("DELETE", "/api/history/1").body, R"({"ok":true,"removed":0})");
}

TEST_F(HistorySettingsRatingsTest, WatchlistAndScoresRoundTrip) {
  EXPECT_EQ(Send("GET", "/api/profiles/1/watchlist").body, "[]");
  EXPECT_EQ(Send("POST", "/api/profiles/1/watchlist", R"({"content_type":"movie","content_id":10,"server_id":5})").body,
            R"({"ok":true})");
  EXPECT_EQ(Send("POST", "/api/profiles/1/watchlist", R"({"content_type":"","content_id":10,"server_id":6})").status, 200);
  // Profile 9 does not exist either, but the missing ids are reported first; the complete body
  // below gets the 404.
  EXPECT_EQ(Send("POST", "/api/profiles/9/watchlist", R"({"content_type":"movie"})").body,
            R"({"code":"profile.content_target_required"})");
  EXPECT_EQ(Send("POST", "/api/profiles/9/watchlist", R"({"content_type":"movie","content_id":1,"server_id":1})").status, 404);
  // Gives 10 + 5 = 15 and 10 + 6 = 16, so server 6's entry is listed first.
  db_.Execute("UPDATE profile_watchlist SET added_at = content_id + server_id");
  EXPECT_EQ(Column(JsonBody(Send("GET", "/api/profiles/1/watchlist")), "server_id"), (std::vector<std::string>{"6", "5"}));
  EXPECT_EQ(Send("DELETE", "/api/profiles/1/watchlist/movie/10").status, 400);
  // Deleting something that matches nothing still answers ok; the size check shows that "Movie"
  // removed no row.
  EXPECT_EQ(Send("DELETE", "/api/profiles/1/watchlist/Movie/10?server_id=5").body, R"({"ok":true})");
  EXPECT_EQ(JsonBody(Send("GET", "/api/profiles/1/watchlist")).size(), 2u);
  EXPECT_EQ(Send("DELETE", "/api/profiles/1/watchlist/movie/10?server_id=5").body, R"({"ok":true})");
  EXPECT_EQ(JsonBody(Send("GET", "/api/profiles/1/watchlist")).size(), 1u);

  EXPECT_EQ(Send("PUT", "/api/ratings", R"({"profile_id":1,"content_type":"movie","content_id":10,"server_id":5,"score":8})").body,
            R"({"ok":true})");
  // The trailing slash reaches the same route, and a score sent as the text "3" is stored as the
  // number 3.
  EXPECT_EQ(Send("PUT", "/api/ratings/", R"({"profile_id":1,"content_type":"episode","content_id":71,"server_id":6,"score":"3"})").status, 200);
  // Makes the times 8 and 3, which fixes the order and the rated_at values expected below.
  db_.Execute("UPDATE profile_ratings SET rated_at = score");
  // A limit of 0 and a negative offset do not empty or shift the list: both ratings come back.
  const auto listed = Send("GET", "/api/ratings/1?limit=0&offset=-3");
  EXPECT_EQ(listed.Header("Content-Type"), "application/json");
  EXPECT_EQ(listed.body,
            R"([{"profile_id":1,"content_type":"movie","content_id":10,"server_id":5,"score":8,"rated_at":8,"name":"Film","poster":"http://i/f.jpg"},)"
            R"({"profile_id":1,"content_type":"episode","content_id":71,"server_id":6,"score":3,"rated_at":3,"name":"Other E1","poster":""}])");
  EXPECT_EQ(Send("GET", "/api/ratings/1?content_type=live").body, "[]");
  EXPECT_EQ(Send("GET", "/api/ratings/1/movie/10?server_id=5").body,
            R"({"profile_id":1,"content_type":"movie","content_id":10,"server_id":5,"score":8,"rated_at":8})");
  EXPECT_EQ(Send("GET", "/api/ratings/1/movie/11").body, "{}");
  // The second case has both an unknown profile and a score of 11, and the profile is the one
  // reported, so the order of the checks matters. A literal null body counts as incomplete.
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"profile_id":1,"content_type":"movie","content_id":10,"server_id":5,"score":11})", R"({"code":"rating.score_out_of_range"})"},
      {R"({"profile_id":9,"content_type":"movie","content_id":10,"server_id":5,"score":11})", R"({"code":"rating.rater_missing"})"},
      {R"({"profile_id":1,"content_type":"Movie","content_id":10,"server_id":5,"score":5})", R"({"code":"rating.unratable_content"})"},
      {R"({"profile_id":1,"content_type":"movie","content_id":10})", R"({"code":"rating.incomplete"})"},
      {"null", R"({"code":"rating.incomplete"})"},
  };
  for (const auto& [body, reply] : refusals) EXPECT_EQ(Send("PUT", "/api/ratings", body).body, reply) << body;
  EXPECT_EQ(Send("PUT", "/api/ratings", R"({"profile_id":1,"content_type":"movie","content_id":10,"server_id":5,"score":7.5})").status, 400);
  // A score of 0 takes the rating away: the read below answers {}.
  EXPECT_EQ(Send("PUT", "/api/ratings", R"({"profile_id":1,"content_type":"movie","content_id":10,"server_id":5,"score":0})").body,
            R"({"ok":true})");
  EXPECT_EQ(Send("GET", "/api/ratings/1/movie/10").body, "{}");
}

TEST_F(HistorySettingsRatingsTest, SettingsAreStoredCheckedAndFoldersSwitchAtOnce) {
  const Json defaults = JsonBody(Send("GET", "/api/settings"));
  EXPECT_EQ(defaults["subtitle_size"], 100);
  // An exact count, so adding or dropping a setting means changing this number.
  EXPECT_EQ(defaults.size(), 19u);
  EXPECT_EQ(Send("PUT", "/api/settings", "{}").body, R"({"code":"settings.nothing_to_change"})");
  EXPECT_EQ(Send("PUT", "/api/settings").status, 400);
  EXPECT_EQ(Send("PUT", "/api/settings", R"({"subtitle_size":40})").body, R"({"code":"settings.value_out_of_range"})");
  // One unknown name rejects the whole request: theme is valid but keeps its old value.
  EXPECT_EQ(Send("PUT", "/api/settings", R"({"theme":"dark","nope":1})").body, R"({"code":"Bilinmeyen ayar: nope"})");
  EXPECT_EQ(JsonBody(Send("GET", "/api/settings"))["theme"], "auto");
  const Json changed = JsonBody(Send("PUT", "/api/settings", R"({"subtitle_size":120,"tv_mode":"always"})"));
  EXPECT_EQ(changed["subtitle_size"], 120);
  EXPECT_EQ(changed["tv_mode"], "always");

  TempFolder folder;
  // Neither level exists yet, so saving the setting has to create both folders.
  const std::string chosen = (folder / "new" / "recordings").string();
  EXPECT_EQ(Send("PUT", "/api/settings", Json{{"recordings_dir", chosen}}.dump()).status, 200);
  EXPECT_TRUE(std::filesystem::is_directory(chosen));
  EXPECT_EQ(JsonBody(Send("GET", "/api/settings/folders"))["recordings"], chosen);
  // null drops the chosen folder and brings back another one at once.
  EXPECT_EQ(Send("PUT", "/api/settings", R"({"recordings_dir":null})").status, 200);
  EXPECT_NE(JsonBody(Send("GET", "/api/settings/folders"))["recordings"], chosen);
  // A relative folder is taken against the server's working folder: the test's own folder here.
  const auto working = backend_.DataDir().parent_path();
  // The path is normalised before use: x/.. cancels out and the closing slash goes, leaving films
  // under the working folder.
  EXPECT_EQ(Send("PUT", "/api/settings", R"({"downloads_dir":"x/../films/"})").status, 200);
  EXPECT_TRUE(std::filesystem::is_directory(working / "films"));
  EXPECT_EQ(JsonBody(Send("GET", "/api/settings/folders"))["downloads"], (working / "films").string());
  // The folder cannot be created under /proc, and that is reported ahead of the unknown setting in
  // the same body.
  EXPECT_EQ(Send("PUT", "/api/settings", R"({"downloads_dir":"/proc/no-such/place","nope":1})").body,
            R"({"code":"folder.not_writable"})");
  EXPECT_EQ(Send("PUT", "/api/settings", R"({"downloads_dir":7})").body, R"({"code":"settings.value_invalid"})");

  // No column list, so the values follow the table's column order and must be changed along with
  // it.
  db_.Execute("INSERT INTO server_capabilities VALUES(5, 'hls', 1, 10, ''), (6, 'hls', 0, 11, 'x')");
  // The tag is trimmed and lower-cased, and is listed below as "en".
  EXPECT_EQ(Send("POST", "/api/settings/language-choice", R"({"profile_id":1,"kind":"audio","tag":" EN "})").body,
            R"({"ok":true})");
  // An unsupported kind is answered with ok but adds no row to the languages.
  EXPECT_EQ(Send("POST", "/api/settings/language-choice", R"({"profile_id":1,"kind":"video","tag":"en"})").body,
            R"({"ok":true})");
  EXPECT_EQ(Send("POST", "/api/settings/language-choice").status, 400);
  const Json learned = JsonBody(Send("GET", "/api/settings/learned"));
  EXPECT_EQ(Column(learned["capabilities"], "server_name"), (std::vector<std::string>{"Five", "Six"}));
  EXPECT_EQ(Column(learned["languages"], "tag"), (std::vector<std::string>{"en"}));
  EXPECT_EQ(Send("DELETE", "/api/settings/learned?server_id=x").status, 400);
  // Three learned rows go in three calls. With both ids given, profile_id decides and the language
  // row is cleared; server 5's capability is still there for the next call, and server 6's falls
  // to the unfiltered one.
  EXPECT_EQ(Send("DELETE", "/api/settings/learned?profile_id=1&server_id=5").body, R"({"ok":true,"cleared":1})");
  EXPECT_EQ(Send("DELETE", "/api/settings/learned?server_id=5").body, R"({"ok":true,"cleared":1})");
  EXPECT_EQ(Send("DELETE", "/api/settings/learned").body, R"({"ok":true,"cleared":1})");
  EXPECT_EQ(Send("GET", "/api/settings/learned").body, R"({"capabilities":[],"languages":[]})");
}

}  // namespace
}  // namespace morvanta::testing
