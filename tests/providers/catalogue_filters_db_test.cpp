/*
 * Runs the SQL conditions built by CatalogueFilters against a real database holding two servers,
 * so that both the text and its bound values are proved by the rows that come back. SetUp seeds
 * the tables before each test. An exclusion call appends its values to the caller's argument list
 * and returns text numbered to match, so the query has to run with that same list afterwards.
 */
#include <gtest/gtest.h>

#include "data/database.h"
#include "data/schema.h"
#include "providers/catalogue_filters.h"
#include "support/temp_folder.h"

namespace morvanta::providers {
namespace {

class CatalogueFiltersDb : public ::testing::Test {
 protected:
  void SetUp() override {
    data::Schema::Apply(db_);
    db_.Execute("INSERT INTO servers(id, name, server_url) VALUES (1, 'a', 'http://a'), (2, 'b', 'http://b')");
    // The doubled quote is SQL escaping: the stored id is 1') OR 1=1 --, which would end the
    // literal if it were pasted into a query, so it has to travel as a bound value.
    db_.Execute(
        "INSERT INTO categories(cat_id, server_id, type, name) VALUES"
        " ('10', 1, 'live', 'XXX Channels'), ('11', 1, 'live', 'News'),"
        " ('1'') OR 1=1 --', 1, 'live', 'YET\xC4\xB0\xC5\x9EK\xC4\xB0N'), ('20', 1, 'vod', 'Adult 18+'),"
        " ('30', 2, 'live', 'Kids')");
    // Channel 5 sits in a plain category but is also listed under an adult one.
    db_.Execute(
        "INSERT INTO channels(stream_id, server_id, category_id, name, epg_channel_id) VALUES"
        " (1, 1, '10', 'Adult One', NULL), (2, 1, '11', 'News One', 'news.tr'), (3, 1, NULL, 'Loose', NULL),"
        " (4, 1, '1'') OR 1=1 --', 'Hidden', NULL), (5, 1, '11', 'News Two', NULL), (6, 1, '20', 'Odd', NULL)");
    db_.Execute("INSERT INTO content_categories(content_type, content_id, server_id, cat_id) VALUES ('live', 5, 1, '10')");
  }

  std::vector<int64_t> StreamIds(const std::string& sql, const data::DbArgs& args) {
    std::vector<int64_t> ids;
    for (const auto& row : db_.Query(sql, args)) ids.push_back(row["stream_id"].get<int64_t>());
    return ids;
  }

  testing::TempFolder folder_;
  // Declared after folder_, so the database is built after the folder and destroyed before it.
  data::Database db_{folder_ / "catalogue.db"};
};

TEST_F(CatalogueFiltersDb, AdultCategoryIdsOfOneServerAndType) {
  EXPECT_EQ(CatalogueFilters::AdultCategoryIds(db_, 1, "live", {}), (std::vector<std::string>{"10", "1') OR 1=1 --"}));
  EXPECT_EQ(CatalogueFilters::AdultCategoryIds(db_, 1, "vod", {}), std::vector<std::string>{"20"});
  EXPECT_TRUE(CatalogueFilters::AdultCategoryIds(db_, 2, "live", {}).empty());
}

TEST_F(CatalogueFiltersDb, AdultExclusionKeepsAdultItemsOutOfTheListQuery) {
  // The second value occupies @p1, so the added placeholders have to start at @p2.
  data::DbArgs args{int64_t{1}, std::string("ignored")};
  std::string sql = "SELECT stream_id FROM channels WHERE server_id=@p0 AND name<>@p1";
  sql += CatalogueFilters::AdultExclusion(db_, 1, "live", "category_id", "stream_id", args, {});
  ASSERT_EQ(args.size(), 5u);  // two adult ids and the server id follow the caller's two values
  // Channel 1 goes by its category, 4 by the quoted id and 5 by its extra link. Channel 3 stays
  // because a null category is allowed explicitly, and 6 because category 20 is adult for vod, not
  // for live.
  EXPECT_EQ(StreamIds(sql + " ORDER BY stream_id", args), (std::vector<int64_t>{2, 3, 6}));
}

TEST_F(CatalogueFiltersDb, NoAdultCategoryAddsNothing) {
  data::DbArgs args{int64_t{2}};
  EXPECT_EQ(CatalogueFilters::AdultExclusion(db_, 2, "live", "c.category_id", "c.stream_id", args, {}), "");
  EXPECT_EQ(args.size(), 1u);
}

TEST_F(CatalogueFiltersDb, HasEpgClauseFindsBothGuideKeys) {
  db_.Execute(
      "INSERT INTO epg_programmes(channel_id, start_time, end_time, title) VALUES"
      " ('news.tr', 0, 1, 'a'), ('xtream:1:3', 0, 1, 'b'), ('xtream:2:1', 0, 1, 'c')");
  // Channel 2 matches on its own guide id, channel 3 on xtream:1:3 although its guide id is null.
  // The key xtream:2:1 belongs to server 2, so stream 1 of server 1 is not found.
  EXPECT_EQ(StreamIds("SELECT stream_id FROM channels c WHERE c.server_id=@p0" + CatalogueFilters::HasEpgClause("c") +
                          " ORDER BY stream_id",
                      {int64_t{1}}),
            (std::vector<int64_t>{2, 3}));
}

}  // namespace
}  // namespace morvanta::providers
