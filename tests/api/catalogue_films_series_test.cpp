// The film and series routes over loopback against the running back end, on an account synced
// from the fake provider and a playlist imported through the API, plus rows the tests add.
#include <gtest/gtest.h>

#include "catalogue_backend.h"

namespace morvanta::testing {
namespace {

using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// The back end, its database and the provider's request log are shared by the suite. Tests
// therefore compare request counts before and after a call instead of expecting absolute numbers.
class CatalogueFilmsSeries : public SharedCatalogueBackend<CatalogueFilmsSeries> {
 protected:
  static void SetUpTestSuite() {
    Start();
    const auto& db = backend_->db();
    const auto id = backend_->server_id();
    // An adult film category, two editions of one title and films at the edges of the featured window.
    db.Execute("INSERT INTO categories(cat_id, server_id, type, name) VALUES('66', @p0, 'vod', 'For Adults')", {id});
    struct Film {
      int id;
      const char* name;
      double rating;
      int added;
      const char* category;
    };
    // Ratings 9.5 and 6.5 lie just inside the featured window and 9.6 just outside. The two "Dune"
    // films share a title once year and quality are taken off, so only the better rated one may be
    // featured.
    const Film films[] = {{1, "Dune (2021)", 8.0, 100, "3"}, {2, "Dune 1080p", 8.5, 200, "3"},
                          {3, "Edge High", 9.5, 300, "3"},   {4, "Edge Low", 6.5, 300, "3"},
                          {5, "Too High", 9.6, 300, "3"},    {6, "Late Night", 7.0, 400, "66"}};
    for (const auto& f : films) {
      // The large base puts these films after the synced ones when sorted by time, and base plus
      // offset still fits a 32-bit int.
      db.Execute("INSERT INTO movies(stream_id, server_id, name, rating, added, category_id) VALUES(@p0, @p1, @p2, @p3, "
                 "@p4, @p5)",
                 {f.id, id, f.name, f.rating, 2'000'000'000 + f.added, f.category});
    }
    // Makes "Edge Low" adult by link while its own category stays '3', so safe lists must look at
    // links too.
    db.Execute("INSERT INTO content_categories(content_type, content_id, server_id, cat_id) VALUES('vod', 4, @p0, '66')",
               {id});
    // The empty year beside a full release date is there to show the year being taken from the
    // date.
    db.Execute(
        "INSERT INTO series(series_id, server_id, name, year, release_date) VALUES(77, @p0, 'No Year', '', '2019-05-01')",
        {id});
    profile_ = (*db.QuerySingle("INSERT INTO profiles(name) VALUES('Watcher') RETURNING id"))["id"].get<std::int64_t>();
  }

  // Counts the logged requests with this action, including those made by earlier tests and by the
  // sync.
  static std::size_t ProviderAsked(std::string_view action) {
    std::size_t n = 0;
    for (const auto& request : backend_->provider().Requests())
      if (request.QueryValue("action") == action) ++n;
    return n;
  }

  static inline std::int64_t profile_ = 0;
};

TEST_F(CatalogueFilmsSeries, FilmListsSortFilterAndPage) {
  struct Case {
    std::string query;
    Strings names;
  };
  // Names are the default order, and the unknown key "Rating" falls back to it, as keys are
  // case-sensitive. Ratings run downwards: 9.6, 9.5, 8.5. "Late Night" is the newest film but
  // adult, so sorting by time starts with the two visible films at 300. Those two are also what
  // added_since=2000000250 leaves. Category 66 is empty unless safe mode is off, and then holds
  // one film by column and one by link.
  const Case cases[] = {
      {"", {"Dune (2021)", "Dune 1080p", "Edge High", "Summer Adventure (2024)", "The Last Stand (2023)", "Too High"}},
      {"sort=rating&limit=3", {"Too High", "Edge High", "Dune 1080p"}},
      {"sort=Rating&limit=1", {"Dune (2021)"}},
      {"sort=added&limit=2", {"Edge High", "Too High"}},
      {"category_id=2", {"The Last Stand (2023)"}},
      {"category_id=66&safe_mode=false", {"Edge Low", "Late Night"}},
      {"category_id=66", {}},
      {"added_since=2000000250&limit=0&offset=-1", {"Edge High", "Too High"}},
      {"category_id=1'%20OR%201=1%20--", {}},
  };
  for (const auto& c : cases) {
    const auto reply = backend_->Get("/api/movies?" + c.query + "&" + Server());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Content-Type"), "application/json");
    EXPECT_EQ(Column(JsonBody(reply), "name"), c.names) << c.query;
  }
  const Json film = JsonBody(backend_->Get("/api/movies/935704?" + Server()));
  // These 19 stored fields are the ones the detail test skips to reach what the provider added.
  EXPECT_EQ(Keys(film), (Strings{"stream_id", "server_id", "category_id", "name", "title", "year", "stream_icon",
                                 "rating", "rating_5based", "added", "container_extension", "plot", "cast", "director",
                                 "genre", "release_date", "youtube_trailer", "runtime_minutes", "is_featured"}));
  EXPECT_EQ(backend_->Get("/api/movies/1234?" + Server()).body, "{}");
  // In turn: no server_id, a flag that is no boolean, no server_id again, a limit that is no whole
  // number, and a resume without a profile.
  for (const std::string& bad : Strings{"/api/movies", "/api/movies?safe_mode=maybe&" + Server(), "/api/movies/featured",
                                "/api/series?limit=1.5&" + Server(), "/api/series/12/resume?" + Server()}) {
    const auto reply = backend_->Get(bad);
    EXPECT_EQ(reply.status, 400) << bad;
    EXPECT_EQ(reply.body, "") << bad;
  }
}

TEST_F(CatalogueFilmsSeries, FeaturedFilmsAreRatedWithinTheWindowAndOnePerTitle) {
  // "Too High" is outside the window, "Dune (2021)" with 8.0 loses to the 1080p edition with 8.5,
  // and "Edge Low" is adult by its link.
  EXPECT_EQ(Column(JsonBody(backend_->Get("/api/movies/featured?" + Server())), "name"),
            (Strings{"Edge High", "Dune 1080p", "The Last Stand (2023)"}));
  EXPECT_EQ(Column(JsonBody(backend_->Get("/api/movies/featured?safe_mode=false&limit=2&" + Server())), "name"),
            (Strings{"Edge High", "Dune 1080p"}));
  // The largest 32-bit limit must act as no limit; arithmetic that made it larger would overflow.
  // With safe mode off, the adult films at 7.0 and 6.5 join at the end.
  EXPECT_EQ(Column(JsonBody(backend_->Get("/api/movies/featured?safe_mode=false&limit=2147483647&" + Server())), "name"),
            (Strings{"Edge High", "Dune 1080p", "The Last Stand (2023)", "Late Night", "Edge Low"}));
}

TEST_F(CatalogueFilmsSeries, FilmDetailMergesTheProvidersInfoButNotForPlaylists) {
  const std::size_t asked = ProviderAsked("get_vod_info");
  const Json film = JsonBody(backend_->Get("/api/movies/935704/info?" + Server()));
  // One detail request must cost exactly one provider request.
  EXPECT_EQ(ProviderAsked("get_vod_info"), asked + 1);
  EXPECT_EQ(film["plot"], "A more detailed description of the movie plot that explains the main storyline and characters.");
  EXPECT_EQ(film["backdrop"], "https://example.com/images/backdrop1.jpg");
  EXPECT_EQ(film["age_rating"], "PG-13");
  EXPECT_EQ(film["tmdb_id"], 123456);
  EXPECT_EQ(film["duration_secs"], 7200);
  EXPECT_EQ(film["rating"], 7.5);  // the stored rating stays; the provider's is not merged
  EXPECT_FALSE(film.contains("rating_source"));
  const Strings keys = Keys(film);
  // The provider's fields follow the stored 19, so a client finds the stored part of the film
  // unchanged in place.
  EXPECT_EQ(Strings(keys.begin() + 19, keys.end()), (Strings{"backdrop", "country", "tmdb_id", "age_rating", "bitrate",
                                                             "duration_secs"}));

  // A playlist account's film is the stored row, with nobody asked.
  const auto playlist = backend_->ImportPlaylist();
  ASSERT_GT(playlist, 0);
  EXPECT_FALSE(JsonBody(backend_->Get("/api/channels?server_id=" + std::to_string(playlist))).empty());
  backend_->db().Execute("INSERT INTO movies(stream_id, server_id, name, year) VALUES(5, @p0, 'Listed', '')",
                         {playlist});
  // Taken after the import and for the whole path, so a request with any action would be noticed.
  const std::size_t before = backend_->provider().RequestCount("/player_api.php");
  EXPECT_EQ(JsonBody(backend_->Get("/api/movies/5/info?server_id=" + std::to_string(playlist)))["year"], "");
  EXPECT_EQ(backend_->Get("/api/movies/5/info?server_id=9999").body, "{}");
  EXPECT_EQ(backend_->provider().RequestCount("/player_api.php"), before);
}

TEST_F(CatalogueFilmsSeries, EpisodesAreAskedFromTheProviderOnceThenServedFromTheTable) {
  EXPECT_EQ(Column(JsonBody(backend_->Get("/api/series?" + Server())), "series_id"),
            (Strings{"15120", "77", "16083"}));
  const auto series = backend_->Get("/api/series/77?" + Server());
  EXPECT_EQ(series.Header("Content-Type"), "application/json");
  EXPECT_EQ(Keys(JsonBody(series)),
            (Strings{"series_id", "server_id", "category_id", "name", "cover", "plot", "cast", "director", "genre",
                     "release_date", "rating", "rating_5based", "title", "year", "backdrop", "youtube_trailer",
                     "runtime_minutes", "last_modified", "is_featured"}));
  // The stored year is empty, so "2019" comes from the release date 2019-05-01.
  EXPECT_EQ(JsonBody(series)["year"], "2019");
  EXPECT_EQ(backend_->Get("/api/series/78?" + Server()).body, "{}");

  const std::size_t asked = ProviderAsked("get_series_info");
  const auto first = backend_->Get("/api/series/15120/episodes?" + Server());
  EXPECT_EQ(first.status, 200);
  const Json episodes = JsonBody(first);
  EXPECT_EQ(Column(episodes, "ep_id"), (Strings{"935666", "935727"}));
  EXPECT_EQ(Column(episodes, "duration_ms"), (Strings{"2214000", "2209000"}));
  EXPECT_EQ(ProviderAsked("get_series_info"), asked + 1);
  // The second reply comes from the table and must equal the first byte for byte, so storing the
  // episodes may lose or reorder nothing.
  EXPECT_EQ(backend_->Get("/api/series/15120/episodes?" + Server()).body, first.body);
  EXPECT_EQ(ProviderAsked("get_series_info"), asked + 1);
  // No series row, no account: nobody is asked.
  EXPECT_EQ(backend_->Get("/api/series/999/episodes?" + Server()).body, "[]");
  EXPECT_EQ(backend_->Get("/api/series/15120/episodes?server_id=9999").body, "[]");
  EXPECT_EQ(ProviderAsked("get_series_info"), asked + 1);

  EXPECT_EQ(JsonBody(backend_->Get("/api/series/episode/935727?" + Server()))["episode_num"], 2);
  // Without after_ep_id the first episode is next. After 935666 comes 935727, and after that one
  // there is nothing, shown as an empty object.
  EXPECT_EQ(JsonBody(backend_->Get("/api/series/15120/next-episode?" + Server()))["ep_id"], 935666);
  EXPECT_EQ(JsonBody(backend_->Get("/api/series/15120/next-episode?after_ep_id=935666&" + Server()))["ep_id"], 935727);
  EXPECT_EQ(backend_->Get("/api/series/15120/next-episode?after_ep_id=935727&" + Server()).body, "{}");
}

TEST_F(CatalogueFilmsSeries, ResumeFollowsTheWatchHistory) {
  // Fills the episode table first, so this test does not depend on the episode test having run.
  ASSERT_EQ(backend_->Get("/api/series/15120/episodes?" + Server()).status, 200);
  const std::string query = "?profile_id=" + std::to_string(profile_) + "&" + Server();
  Json resume = JsonBody(backend_->Get("/api/series/15120/resume" + query));
  EXPECT_EQ(resume["ep_id"], 935666);
  EXPECT_EQ(resume["resume_reason"], "first");
  const Strings keys = Keys(resume);
  // The two resume fields are appended behind those of the episode.
  EXPECT_EQ(Strings(keys.end() - 2, keys.end()), (Strings{"position_ms", "resume_reason"}));

  struct Case {
    std::int64_t position, duration;
    int completed;
    std::int64_t ep_id;
    std::string reason;
    std::int64_t position_ms;
  };
  // The limit is 95 percent of the duration. At 94999 of 100000 the episode continues where it
  // stopped; at 95000 it counts as watched and the next one starts at 0. The completed flag has
  // the same effect even at position 0.
  const Case cases[] = {
      {94999, 100000, 0, 935666, "continue", 94999},
      {95000, 100000, 0, 935727, "next", 0},
      {0, 100000, 1, 935727, "next", 0},
  };
  const auto& db = backend_->db();
  for (const auto& c : cases) {
    // Leaves one history row for each case, so an earlier case cannot decide the answer.
    db.Execute("DELETE FROM watch_history WHERE profile_id = @p0", {profile_});
    db.Execute(
        "INSERT INTO watch_history(profile_id, content_type, content_id, server_id, position_ms, duration_ms, completed, "
        "watched_at) VALUES(@p0, 'episode', 935666, @p1, @p2, @p3, @p4, 100)",
        {profile_, backend_->server_id(), c.position, c.duration, c.completed});
    resume = JsonBody(backend_->Get("/api/series/15120/resume" + query));
    EXPECT_EQ(resume["ep_id"], c.ep_id) << c.position;
    EXPECT_EQ(resume["resume_reason"], c.reason) << c.position;
    EXPECT_EQ(resume["position_ms"], c.position_ms) << c.position;
    EXPECT_FALSE(resume.contains("watched_position_ms"));
  }
  // The last episode watched to the end.
  db.Execute(
      "INSERT INTO watch_history(profile_id, content_type, content_id, server_id, position_ms, completed, watched_at) "
      "VALUES(@p0, 'episode', 935727, @p1, 10, 1, 200)",
      {profile_, backend_->server_id()});
  resume = JsonBody(backend_->Get("/api/series/15120/resume" + query));
  // Watched at 200, this row is newer than the one at 100 left by the loop. No episode follows
  // 935727, so the reply stays on it and says "finished" instead of "next".
  EXPECT_EQ(resume["ep_id"], 935727);
  EXPECT_EQ(resume["resume_reason"], "finished");
  EXPECT_EQ(backend_->Get("/api/series/16083/resume" + query).body, "{}");
}

}  // namespace
}  // namespace morvanta::testing
