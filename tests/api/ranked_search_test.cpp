// The text hits of a search against the single ranked query, on a generated catalogue in a real
// database file: two accounts, every type, category rows and links, names drawn from a small
// word list (so that prefixes match many rows and many rows share a rank), and plots long enough
// that a row's size needs more than one byte to write down.
#include "api/catalogue/ranked_search.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "data/migrations.h"
#include "data/schema.h"
#include "providers/search_index.h"
#include "temp_folder.h"

namespace morvanta::api::catalogue {
namespace {

using Hits = std::vector<SearchEndpoints::Hit>;

constexpr const char* kWords[] = {"alpha", "almond", "arrow", "apex",  "beta",  "bravo", "brook", "cedar",
                                  "cobalt", "delta", "dune",  "echo",  "ember", "arc",   "amber", "bold"};

class RankedSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data::Schema::Apply(db_);
    data::Migrations::Apply(db_, nullptr);
    for (const std::int64_t id : {1, 2}) {
      db_.Execute("INSERT INTO servers(id, name, server_url) VALUES(@p0, 'A', @p1)",
                  {id, "http://127.0.0.1:1/" + std::to_string(id)});
    }
    auto connection = db_.Open();
    data::Transaction transaction(connection);
    std::uint64_t seed = 7;
    auto next = [&seed] {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      return seed >> 33;
    };
    auto name = [&] {
      std::string text;
      for (std::uint64_t i = 0, n = 1 + next() % 3; i < n; ++i) text += std::string(i ? " " : "") + kWords[next() % 16];
      return text;
    };
    for (std::int64_t server : {1, 2}) {
      for (std::int64_t id = 1; id <= 700; ++id) {
        // Every fiftieth plot runs to 300 words, one to 20,000.
        std::string plot = name();
        const std::uint64_t length = id == 77 ? 20'000 : id % 50 == 0 ? 300 : 0;
        for (std::uint64_t i = 0; i < length; ++i) plot += std::string(" ") + kWords[next() % 16];
        connection.Execute(
            "INSERT INTO movies(stream_id, server_id, name, title, plot, category_id) VALUES(@p0, @p1, @p2, @p3, @p4, @p5)",
            {id, server, name(), name(), plot, std::to_string(id % 5)});
        if (id <= 300) {
          connection.Execute("INSERT INTO series(series_id, server_id, name, plot, category_id) VALUES(@p0, @p1, @p2, @p3, @p4)",
                             {id, server, name(), name(), std::to_string(id % 4)});
        }
        if (id <= 400) {
          connection.Execute("INSERT INTO channels(stream_id, server_id, name, category_id) VALUES(@p0, @p1, @p2, @p3)",
                             {id, server, name(), std::to_string(id % 3)});
        }
        if (id % 7 == 0) {
          connection.Execute(
              "INSERT INTO content_categories(content_type, content_id, server_id, cat_id) VALUES('vod', @p0, @p1, '2')",
              {id, server});
        }
      }
    }
    transaction.Commit();
    for (const std::int64_t server : {1, 2}) providers::SearchIndex::Rebuild(db_, server);
    RankedSearch::SetRankingInMemory(true);
    RankedSearch::SetCacheEnabled(false);
  }
  void TearDown() override { RankedSearch::SetCacheEnabled(true); }

  Hits Ranked(const std::string& match, const RankedSearch::Filter& filter) {
    auto connection = db_.Open();
    return RankedSearch::Hits(db_, connection, match, filter, {});
  }
  Hits Single(const std::string& match, const RankedSearch::Filter& filter) {
    auto connection = db_.Open();
    return RankedSearch::SingleQuery(connection, match, filter);
  }

  morvanta::testing::TempFolder folder_;
  data::Database db_{folder_ / "search.db"};
};

TEST_F(RankedSearchTest, AnswersExactlyWhatTheSingleRankedQueryAnswers) {
  const std::string matches[] = {"\"a\"*", "\"al\"*", "\"b\"*", "\"arrow\"", "\"alpha\" AND \"b\"*",
                                 "\"delta\" AND \"echo\" AND \"e\"*", "\"zzz\"*"};
  const RankedSearch::Filter filters[] = {
      {0, "", "", 250},     {1, "", "", 250},      {2, "", "", 7},      {0, "movie", "", 250}, {1, "live", "", 1},
      {1, "", "2", 250},    {0, "movie", "2", 60}, {0, "", "1", 5000},  {2, "series", "3", 250}, {0, "", "", 5000},
  };
  for (const auto& match : matches) {
    for (const auto& filter : filters) {
      const Hits single = Single(match, filter);
      EXPECT_EQ(Ranked(match, filter), single)
          << match << " server " << filter.server_id << " type " << filter.content_type << " category "
          << filter.category_id << " limit " << filter.row_limit;
      if (match == "\"a\"*" && filter.row_limit == 5000 && filter.category_id.empty()) {
        EXPECT_GT(single.size(), 1000u);  // the catalogue gives the ranking real work
      }
    }
  }
}

TEST_F(RankedSearchTest, KeptAnswersServeShorterListsAndGoWhenARebuildOrASyncChangesTheIndex) {
  RankedSearch::SetCacheEnabled(true);
  const RankedSearch::Filter page{1, "", "", 50};
  const RankedSearch::Filter shorter{1, "", "", 10};
  EXPECT_EQ(Ranked("\"al\"*", page), Single("\"al\"*", page));
  EXPECT_EQ(Ranked("\"al\"*", page), Single("\"al\"*", page));  // kept
  EXPECT_EQ(Ranked("\"al\"*", shorter), Single("\"al\"*", shorter));

  // A rebuild after a new film: a word nothing held before finds it at once.
  const RankedSearch::Filter any{0, "", "", 50};
  EXPECT_EQ(Ranked("\"zu\"*", any), Hits{});
  db_.Execute("INSERT INTO movies(stream_id, server_id, name) VALUES(9001, 1, 'Zulu')");
  providers::SearchIndex::Rebuild(db_, 1);
  EXPECT_EQ(Ranked("\"zu\"*", any), (Hits{{"movie", 9001, 1}}));
  EXPECT_EQ(Ranked("\"al\"*", page), Single("\"al\"*", page));

  // The sync keeps the index in step row by row: the film renamed drops out at once.
  {
    auto connection = db_.Open();
    data::Transaction transaction(connection);
    connection.Execute("UPDATE movies SET name = 'Alpha' WHERE stream_id = 9001 AND server_id = 1");
    providers::SearchRows rows(connection, 1, "vod");
    rows.Replace(9001);
    rows.Finish();
    transaction.Commit();
  }
  EXPECT_EQ(Ranked("\"zu\"*", any), Hits{});
  EXPECT_EQ(Ranked("\"al\"*", page), Single("\"al\"*", page));
}

TEST_F(RankedSearchTest, CategoryListsFollowTheIndexAndRowsOfAnotherShape) {
  const RankedSearch::Filter category{1, "", "2", 250};
  const RankedSearch::Filter films{0, "movie", "2", 250};
  EXPECT_EQ(Ranked("\"a\"*", category), Single("\"a\"*", category));
  // A new film of the category, indexed row by row: it is listed at once.
  {
    auto connection = db_.Open();
    data::Transaction transaction(connection);
    connection.Execute("INSERT INTO movies(stream_id, server_id, name, category_id) VALUES(9002, 1, 'Zebra', '2')");
    providers::SearchRows rows(connection, 1, "vod");
    rows.Replace(9002);
    rows.Finish();
    transaction.Commit();
  }
  const RankedSearch::Filter zebra{1, "", "2", 5};
  EXPECT_EQ(Ranked("\"ze\"*", zebra), (Hits{{"movie", 9002, 1}}));
  EXPECT_EQ(Ranked("\"a\"*", category), Single("\"a\"*", category));
  // Rows written by an older release with an id stored as text and a type of another spelling:
  // the statements' comparisons decide for them, as for every other row.
  db_.Execute(
      "INSERT INTO fts_content(content_id, content_type, server_id, name) VALUES ('14', 'movie', 1, 'Alpha text'), "
      "(21, 'Movie', 1, 'Alpha spelled'), (28, 'movie', '1', 'Alpha account')");
  for (const auto& filter : {category, films}) {
    const Hits single = Single("\"alpha\"", filter);
    EXPECT_EQ(Ranked("\"alpha\"", filter), single) << filter.content_type;
    EXPECT_NE(std::find(single.begin(), single.end(), SearchEndpoints::Hit{"movie", 14, 1}), single.end());
  }
}

}  // namespace
}  // namespace morvanta::api::catalogue
