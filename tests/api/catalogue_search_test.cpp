// The search routes over loopback against the running back end: text search, listing, filters,
// safe mode and facets over an account synced from the fake provider, and text shaped like the
// full-text query syntax or SQL.
#include <algorithm>
#include <gtest/gtest.h>

#include "catalogue_backend.h"
#include "host/url.h"

namespace morvanta::testing {
namespace {

using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// The suite shares one back end, which the static helpers reach through backend_, so rows added in
// one test would show up in the counts and lists the others compare.
class CatalogueSearch : public SharedCatalogueBackend<CatalogueSearch> {
 protected:
  static void SetUpTestSuite() {
    Start();
    const auto& db = backend_->db();
    const auto id = backend_->server_id();
    // Film 70 is adult through this category; its own row holds nothing that says so.
    db.Execute("INSERT INTO categories(cat_id, server_id, type, name) VALUES('18', @p0, 'vod', 'Erotic')", {id});
    db.Execute("INSERT INTO movies(stream_id, server_id, name, rating, category_id, genre, year) VALUES(70, @p0, "
               "'Summer Heat', 8.0, '18', 'Drama', '2019')",
               {id});
    // The name differs from the synced "The Last Stand (2023)" by its year and quality tag, so the
    // two can be merged as editions. The lower-case genre and the full date serve the facet
    // checks.
    db.Execute("INSERT INTO movies(stream_id, server_id, name, rating, category_id, genre, year) VALUES(71, @p0, "
               "'The Last Stand 1080p', 6.0, '3', 'drama', '2019-05-01')",
               {id});
    // The rebuild comes after both inserts, so the index is built from tables that already hold
    // the two films.
    const auto rebuilt = backend_->Send("POST", "/api/search/rebuild-index?server_id=" + std::to_string(id));
    EXPECT_EQ(rebuilt.body, R"({"ok":true,"servers":[)" + std::to_string(id) + "]}");
  }

  // Takes a query that is already encoded. The status check doesn't stop the test, so requests
  // that are meant to be refused go through backend_->Get instead.
  static Json Search(const std::string& query) {
    const auto reply = backend_->Get("/api/search?" + query);
    EXPECT_EQ(reply.status, 200) << query << " " << reply.body;
    EXPECT_EQ(reply.Header("Content-Type"), "application/json") << query;
    return JsonBody(reply);
  }
  static std::string Q(std::string_view text) { return "q=" + host::PercentEncode(text); }

};

Strings Sorted(Strings values) {
  std::sort(values.begin(), values.end());
  return values;
}

TEST_F(CatalogueSearch, FindsByWordsAndPrefixesFilmsFirstAndHidesAdultItems) {
  const Json hits = Search(Q("summer"));
  EXPECT_EQ(Column(hits, "name"), (Strings{"Summer Adventure (2024)"}));  // the adult film is hidden
  // Json keeps members in the order they were sent, so this pins their order as well as their
  // names.
  EXPECT_EQ(Keys(hits[0]), (Strings{"content_type", "content_id", "server_id", "name", "title", "poster", "year", "rating",
                                    "genre", "plot", "cast", "director", "runtime_minutes", "category_id",
                                    "container_extension"}));
  EXPECT_EQ(Sorted(Column(Search(Q("summ") + "&safe_mode=false"), "name")),
            (Strings{"Summer Adventure (2024)", "Summer Heat"}));
  EXPECT_EQ(Column(Search(Q("medical her")), "content_type"), (Strings{"series"}));
  EXPECT_EQ(Column(Search(Q("sports")), "name"), (Strings{"Sports HD"}));
  // Two editions of one title are one item.
  EXPECT_EQ(Search(Q("last stand")).size(), 1u);
  // Every type: films, then series, then channels.
  EXPECT_EQ(Column(Search("q=&limit=200"), "content_type"),
            (Strings{"movie", "movie", "series", "series", "live", "live", "live", "live"}));

  // The loop sorts the names of the reply, so names has to be written in sorted order.
  struct Case {
    std::string query;
    Strings names;
  };
  // Genre is matched without regard to case. A min_rating of 7,5 is accepted but finds nothing,
  // though Summer Heat has 8.0, so the comma isn't read as a decimal point. A blank q lists like
  // an empty one.
  const Case filters[] = {
      {Q("summer") + "&safe_mode=false&genre=DRAMA", {"Summer Adventure (2024)", "Summer Heat"}},
      {Q("summer") + "&safe_mode=false&year=2019", {"Summer Heat"}},
      {Q("summer") + "&safe_mode=false&min_rating=7", {"Summer Heat"}},
      {Q("summer") + "&safe_mode=false&min_rating=7,5", {}},
      {Q("summer") + "&category_id=1&content_type=movie", {"Summer Adventure (2024)"}},
      {Q("summer") + "&content_type=series", {}},
      {"q=%20&content_type=movie&limit=1", {"The Last Stand (2023)"}},
  };
  for (const auto& c : filters) EXPECT_EQ(Sorted(Column(Search(c.query), "name")), c.names) << c.query;
  EXPECT_EQ(Search(Q("summer") + "&safe_mode=false&limit=1&offset=1").size(), 1u);
}

TEST_F(CatalogueSearch, TextShapedLikeQuerySyntaxOrSqlIsSearchedAsWords) {
  const std::string shaped[] = {
      "\"",        "summer\"", "summer*", "NEAR(summer heat)", "name:summer", "^summer", "summer -heat", "(((",
      "AND OR NOT", "summer' OR 1=1 --", "x\") OR 1=1 --", "sum*mer", "\"\"*", "{name title}: summer"};
  // What these texts find is left open; the point is that none of them becomes a syntax error in
  // the full-text query.
  for (const auto& text : shaped) {
    const auto reply = backend_->Get("/api/search?" + Q(text));
    EXPECT_EQ(reply.status, 200) << text << " " << reply.body;
    EXPECT_TRUE(JsonBody(reply).is_array()) << text;
  }
  // Control characters stand outside any term, as the special characters do.
  const std::pair<std::string, Strings> controls[] = {
      {"/api/search?q=summer%00", {"Summer Adventure (2024)"}},
      {"/api/search?q=%00summer%01adv%1B", {"Summer Adventure (2024)"}},
      {"/api/search?q=a%00", {}},
      {"/api/search?q=%00%7F%C2%9F", {}},
      {"/api/search/?q=a%00", {}},
  };
  // The targets are spelled out rather than built with Q, to place the encoded control bytes
  // exactly.
  for (const auto& [target, names] : controls) {
    const auto reply = backend_->Get(target);
    ASSERT_EQ(reply.status, 200) << target << " " << reply.body;
    // An empty list of names means that the status alone is checked, not that nothing may be
    // found.
    if (!names.empty()) {
      EXPECT_EQ(Column(JsonBody(reply), "name"), names) << target;
    }
  }
  EXPECT_EQ(Column(Search(Q("summer*")), "name"), (Strings{"Summer Adventure (2024)"}));
  // Text made up of special characters leaves no term and finds nothing, whereas an empty q lists
  // the catalogue.
  EXPECT_EQ(Search(Q("-- * ()")), Json::array());
  // Spliced into the SQL, this condition would hold for every row; as a plain value it matches no
  // category.
  EXPECT_EQ(Search("category_id=" + host::PercentEncode("1' OR '1'='1")), Json::array());
}

TEST_F(CatalogueSearch, RefusalsAndFacets) {
  auto reply = backend_->Get("/api/search?content_type=Movie");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"code":"playback.unsupported_content"})");
  // Malformed parameters get a 400 with an empty body, unlike the content type above, which has a
  // key. The server id has twenty digits and doesn't fit in 64 bits.
  for (const std::string& bad : Strings{"limit=5&limit=6", "safe_mode=1", "server_id=99999999999999999999", "min_rating=x"}) {
    reply = backend_->Get("/api/search?" + bad);
    EXPECT_EQ(reply.status, 400) << bad;
    EXPECT_EQ(reply.body, "") << bad;
  }
  const std::string server = "server_id=" + std::to_string(backend_->server_id());
  EXPECT_EQ(backend_->Get("/api/search/facets").status, 400);
  EXPECT_EQ(backend_->Get("/api/search/facets?content_type=tv&" + server).body,
            R"({"code":"playback.unsupported_content"})");
  EXPECT_EQ(backend_->Get("/api/search/facets?content_type=live&" + server).body, R"({"genres":[],"years":[]})");
  const Json facets = JsonBody(backend_->Get("/api/search/facets?" + server));
  // The "drama" of film 71 is a genre of its own, so the count stays at 2 instead of reaching 3.
  EXPECT_EQ(facets["genres"][0], Json({{"name", "Drama"}, {"count", 2}}));
  // Counted by exact text; equal counts keep the order the rows came in.
  EXPECT_EQ(Sorted(Column(facets["genres"], "name")),
            (Strings{"Action", "Adventure", "Comedy", "Crime", "Drama", "Thriller", "drama"}));
  // Years are ordered as text, descending: "2019-05-01" is longer than its prefix "2019" and so
  // comes before it.
  EXPECT_EQ(Column(facets["years"], "year"), (Strings{"2024", "2023", "2019-05-01", "2019"}));
  EXPECT_EQ(Column(JsonBody(backend_->Get("/api/search/facets?content_type=series&" + server))["genres"], "count"),
            (Strings{"2", "1", "1"}));
}

}  // namespace
}  // namespace morvanta::testing
