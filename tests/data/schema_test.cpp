/*
 * Checks what Schema::Apply leaves behind on an empty database, on one it has already prepared and
 * on one holding older tables. The results are read back from SQLite's own catalogue, and a final
 * test inserts and deletes rows to show that the checks, defaults and foreign keys take effect.
 * Apply creates what is absent and leaves existing tables as they are.
 */
#include "data/schema.h"

#include "data_test_support.h"

namespace morvanta::data {
namespace {

using SchemaTest = DatabaseTestBase;

// The catalogue keeps the CREATE text of each object, so a changed column shows up here as well as
// an added or dropped table. The fixed ordering makes two results comparable; rows are not
// covered.
Json Shape(const Database& db) {
  return db.Query("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
}

std::vector<std::string> Columns(const Database& db, const std::string& table) {
  std::vector<std::string> names;
  for (const auto& row : db.Query("SELECT name FROM pragma_table_info(@p0)", {table})) names.push_back(row["name"]);
  return names;
}

TEST_F(SchemaTest, EmptyFileGetsTheBaseTablesInWalMode) {
  Schema::Apply(db_);
  EXPECT_EQ(db_.Query("PRAGMA journal_mode")[0]["journal_mode"], "wal");
  std::vector<std::string> tables;
  // Left out are the shadow tables FTS5 creates beside fts_content and sqlite_sequence, which
  // SQLite adds for AUTOINCREMENT. The pattern needs text after the prefix, so fts_content itself
  // stays in the list.
  for (const auto& row : db_.Query("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'fts_content_%' "
                                   "AND name <> 'sqlite_sequence' ORDER BY name")) {
    tables.push_back(row["name"]);
  }
  EXPECT_EQ(tables, (std::vector<std::string>{"categories", "channels", "config", "content_categories", "epg_programmes",
                                              "episodes", "fts_content", "movies", "profile_watchlist",
                                              "profiles", "series", "servers", "sync_state", "watch_history"}));
  std::vector<std::string> indexes;
  // Indexes SQLite builds itself for PRIMARY KEY and UNIQUE have no SQL text, so this keeps only
  // those created by a statement.
  for (const auto& row : db_.Query("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name")) {
    indexes.push_back(row["name"]);
  }
  EXPECT_EQ(indexes, (std::vector<std::string>{"idx_cc_lookup", "idx_ch_cat", "idx_epg_on_air", "idx_mv_cat", "idx_sr_cat",
                                               "idx_wh_profile"}));
  EXPECT_EQ(Columns(db_, "fts_content"), (std::vector<std::string>{"content_id", "content_type", "server_id", "name",
                                                                   "title", "plot", "cast", "director", "genre",
                                                                   "year"}));
  EXPECT_EQ(Columns(db_, "servers"), (std::vector<std::string>{"id", "name", "server_url", "username", "password",
                                                               "server_type", "is_active", "created_at", "last_sync"}));
  EXPECT_EQ(Columns(db_, "movies").size(), 19u);
  EXPECT_EQ(Columns(db_, "series").size(), 19u);
  EXPECT_EQ(Columns(db_, "channels").size(), 13u);
}

TEST_F(SchemaTest, SecondRunChangesNothing) {
  Schema::Apply(db_);
  const auto before = Shape(db_);
  Schema::Apply(db_);
  EXPECT_EQ(Shape(db_), before);
}

TEST_F(SchemaTest, OlderTablesKeepTheirShape) {
  // Both tables exist before Apply runs, with fewer columns than a new database gets. They must
  // come out unchanged, so after Apply alone code cannot count on the newer columns being there.
  db_.Execute(
      "CREATE TABLE movies(stream_id INTEGER NOT NULL, server_id INTEGER NOT NULL, category_id TEXT, name TEXT, "
      "PRIMARY KEY (stream_id, server_id));"
      "CREATE VIRTUAL TABLE fts_content USING fts5(content_id UNINDEXED, name, title)");
  Schema::Apply(db_);
  EXPECT_EQ(Columns(db_, "movies"), (std::vector<std::string>{"stream_id", "server_id", "category_id", "name"}));
  EXPECT_EQ(Columns(db_, "fts_content"), (std::vector<std::string>{"content_id", "name", "title"}));
}

TEST_F(SchemaTest, ChecksDefaultsAndCascadesHold) {
  Schema::Apply(db_);
  // Foreign key enforcement is a per-connection setting in SQLite and nothing in this test turns
  // it on, so the cascade below relies on Open() handing out a connection that has it.
  auto connection = db_.Open();
  connection.Execute("INSERT INTO servers(name, server_url) VALUES ('a', 'http://a')");
  const auto server = connection.Query("SELECT * FROM servers")[0];
  EXPECT_EQ(server["server_type"], "xtream");
  EXPECT_EQ(server["is_active"], 1);
  EXPECT_EQ(server["username"], "");
  EXPECT_GT(server["created_at"].get<std::int64_t>(), 1600000000);
  // The first row names an existing server but a content type that is not allowed; the second has
  // a valid type but points at server 2, which does not exist.
  EXPECT_THROW(connection.Execute("INSERT INTO categories VALUES ('1', 1, 'radio', 'x', 1)"), DatabaseError);
  EXPECT_THROW(connection.Execute("INSERT INTO categories VALUES ('1', 2, 'live', 'x', 1)"), DatabaseError);
  // Parents come before children, the series before its episode, since a row pointing at a missing
  // parent is refused.
  connection.Execute(
      "INSERT INTO categories VALUES ('1', 1, 'live', 'News', 1);"
      "INSERT INTO channels(stream_id, server_id, name) VALUES (5, 1, 'One');"
      "INSERT INTO series(series_id, server_id, name) VALUES (8, 1, 'Show');"
      "INSERT INTO episodes(ep_id, series_id, server_id, season_num, episode_num) VALUES (80, 8, 1, 1, 1);"
      "INSERT INTO content_categories VALUES ('live', 5, 1, '1');"
      "INSERT INTO sync_state(server_id, sync_key) VALUES (1, 'live');"
      "INSERT INTO profiles(name) VALUES ('p');"
      "INSERT INTO watch_history(profile_id, content_type, content_id, server_id) VALUES (1, 'live', 5, 1);");
  connection.Execute("DELETE FROM servers WHERE id = 1");
  for (const char* table : {"categories", "channels", "series", "episodes", "content_categories", "sync_state"}) {
    EXPECT_EQ(connection.Query(std::string("SELECT count(*) AS n FROM ") + table)[0]["n"], 0) << table;
  }
  // Watch history has no cascade from servers: the row outlives server 1 and still carries its id.
  EXPECT_EQ(connection.Query("SELECT count(*) AS n FROM watch_history")[0]["n"], 1);
}

}  // namespace
}  // namespace morvanta::data
