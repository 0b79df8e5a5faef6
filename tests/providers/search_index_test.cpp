/*
 * Checks the full-text index against a real catalogue database. Rows go straight into the movies,
 * series and channels tables, a rebuild copies one account's items into fts_content, and the tests
 * then query that table with MATCH. They cover what a rebuild writes and removes, what a cancelled
 * one leaves behind, and when the index counts as current compared with the list hashes in
 * sync_state.
 */
#include "providers/search_index.h"

#include <stop_token>

#include <gtest/gtest.h>

#include "host/cancellation.h"
#include "sync_test_support.h"

namespace morvanta::providers {
namespace {

class SearchIndexTest : public CatalogueDbTest {
 protected:
  // Adds five items: two movies, one series and two channels. The ids are the same for each
  // account, so a query or rebuild that ignored server_id would mix accounts up.
  void AddCatalogue(std::int64_t server) {
    db_.Execute(
        "INSERT INTO movies(stream_id, server_id, name, title, plot, \"cast\", director, genre, year) VALUES "
        "(1, @p0, 'Summer Adventure', 'Summer Adventure', 'Four friends on the coast', 'Émile Zola', NULL, 'Drama', '2024'),"
        "(2, @p0, 'The Last Stand', NULL, NULL, NULL, 'James Wilson', NULL, NULL)",
        {server});
    db_.Execute("INSERT INTO series(series_id, server_id, name, plot) VALUES (10, @p0, 'Medical Heroes', 'hospital')", {server});
    db_.Execute("INSERT INTO channels(stream_id, server_id, name) VALUES (100, @p0, 'News 24'), (101, @p0, 'Coast TV')", {server});
  }
  std::vector<std::string> Find(std::string_view query, std::int64_t server) {
    // Hits come back as "type:id", ordered by type and then id, so "live:101" stands before
    // "movie:1" and whole lists can be compared.
    std::vector<std::string> found;
    for (const auto& row : db_.Query("SELECT content_type || ':' || content_id AS hit FROM fts_content WHERE fts_content MATCH @p0 "
                                     "AND server_id=@p1 ORDER BY content_type, content_id",
                                     {query, server})) {
      found.push_back(row["hit"].get<std::string>());
    }
    return found;
  }
};

TEST_F(SearchIndexTest, RebuildIndexesEveryStoredItemOfTheAccount) {
  const std::int64_t other = AddServer("Other", "http://127.0.0.1:2", "u", "p");
  AddCatalogue(server_id_);
  AddCatalogue(other);
  LogLines log;
  EXPECT_EQ(SearchIndex::Rebuild(db_, server_id_), 5);
  EXPECT_EQ(log.All(), std::vector<std::string>{"[search] Server " + std::to_string(server_id_) + ": search index rebuilt (5 items)"});

  EXPECT_EQ(Find("coast", server_id_), (std::vector<std::string>{"live:101", "movie:1"}));  // a name, a plot
  EXPECT_EQ(Find("emile", server_id_), std::vector<std::string>{"movie:1"});  // accents and case folded
  EXPECT_EQ(Find("wilson", server_id_), std::vector<std::string>{"movie:2"});
  EXPECT_EQ(Find("hospital", server_id_), std::vector<std::string>{"series:10"});
  EXPECT_EQ(Find("coast", other), std::vector<std::string>{});  // not rebuilt yet
  // The second movie was stored with NULL title, plot and genre; in the index these are empty
  // strings.
  const data::Json nulls = *db_.QuerySingle("SELECT title, plot, genre FROM fts_content WHERE content_id=2 AND content_type='movie'");
  EXPECT_EQ(nulls, data::Json::parse(R"({"title":"","plot":"","genre":""})"));

  // A rebuild replaces the rows: items gone from the catalogue leave the index.
  db_.Execute("DELETE FROM movies WHERE server_id=@p0", {server_id_});
  db_.Execute("DELETE FROM channels WHERE server_id=@p0", {server_id_});
  db_.Execute("DELETE FROM series WHERE server_id=@p0", {server_id_});
  // With all three tables emptied for this account, the rebuild reports 0 and must still delete
  // the five old rows.
  EXPECT_EQ(SearchIndex::Rebuild(db_, server_id_), 0);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM fts_content WHERE server_id=@p0", {server_id_}), 0);
}

TEST_F(SearchIndexTest, CancelledRebuildKeepsThePreviousIndex) {
  AddCatalogue(server_id_);
  SearchIndex::Rebuild(db_, server_id_);
  // Without the movies a completed rebuild would leave three rows, so finding five afterwards
  // shows that the old index was kept whole.
  db_.Execute("DELETE FROM movies");
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(SearchIndex::Rebuild(db_, server_id_, stop.get_token()), host::OperationCancelled);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM fts_content"), 5);
}

TEST_F(SearchIndexTest, CurrentOnlyWhileTheStoredListsAreThoseItWasBuiltFrom) {
  // Stands in for a sync that stored a list: inserts the key's hash, or replaces it if the key
  // exists.
  const auto set_hash = [this](std::string_view key, std::string_view hash) {
    db_.Execute("INSERT INTO sync_state(server_id, sync_key, last_hash) VALUES(@p0, @p1, @p2) "
                "ON CONFLICT(server_id, sync_key) DO UPDATE SET last_hash=excluded.last_hash",
                {server_id_, key, hash});
  };
  set_hash("streams_live", "aaaa");
  EXPECT_FALSE(SearchIndex::IsCurrent(db_, server_id_));  // never built
  SearchIndex::Rebuild(db_, server_id_);
  EXPECT_TRUE(SearchIndex::IsCurrent(db_, server_id_));
  // A key that was absent at the last rebuild makes the index stale, just as a changed hash of a
  // known key does further down.
  set_hash("streams_vod", "bbbb");
  EXPECT_FALSE(SearchIndex::IsCurrent(db_, server_id_));
  SearchIndex::Rebuild(db_, server_id_);
  set_hash("streams_live", "cccc");
  EXPECT_FALSE(SearchIndex::IsCurrent(db_, server_id_));
}

}  // namespace
}  // namespace morvanta::providers
