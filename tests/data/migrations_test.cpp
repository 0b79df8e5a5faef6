/*
 * Brings databases of various older shapes up to the current one and checks what changed, what was
 * kept and what was logged. Each test builds an old state, either by creating old tables before
 * the first start or by starting once and then undoing part of the result, and then runs the start
 * sequence. Marks in the config table record finished steps, so a test that wants a step to run
 * again deletes its mark first. Many tests end with another start that must leave schema and rows
 * equal and print no upgrade line.
 */
#include "data/migrations.h"

#include <fstream>

#include "data/config_store.h"
#include "data/playlist_identity.h"
#include "data/schema.h"
#include "data_test_support.h"
#include "security/base64.h"

namespace morvanta::data {
namespace {

// The temporary folder and database live in the base class and are therefore built before
// secrets_, which places its key file in the same folder. log_ is captured from construction on,
// so it also holds lines printed during a SetUp of a derived fixture.
class MigrationsTest : public DatabaseTestBase {
 protected:
  // Schema script and upgrade steps, as at start-up.
  void Start() {
    Schema::Apply(db_);
    Migrations::Apply(db_, secrets_);
  }
  // The result is empty for a missing key and "" for a stored empty value; some tests depend on
  // that difference.
  std::optional<std::string> Config(std::string_view key) { return ConfigStore::Get(db_, key); }
  // Returns the first column of the first row, so it also serves to read a single id. The SQL must
  // yield at least one row with a number in front.
  std::int64_t Count(const std::string& sql) { return db_.Query(sql)[0].begin()->get<std::int64_t>(); }
  bool HasIndex(const std::string& name) {
    return Count("SELECT count(*) FROM sqlite_master WHERE type='index' AND name='" + name + "'") == 1;
  }
  std::vector<std::string> Columns(const std::string& table) {
    std::vector<std::string> names;
    for (const auto& row : db_.Query("SELECT name FROM pragma_table_info(@p0)", {table})) names.push_back(row["name"]);
    return names;
  }
  // Every object and every row of every table.
  Json Snapshot() {
    // The tables are taken from sqlite_master, so the tables behind the full-text index are
    // compared too. A search index rebuilt needlessly can therefore be noticed even if its visible
    // rows are the same.
    Json all = Json::object();
    all["schema"] = db_.Query("SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
    for (const auto& table : db_.Query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")) {
      const std::string name = table["name"];
      all[name] = db_.Query("SELECT * FROM \"" + name + "\"");
    }
    return all;
  }
  // A second start changes nothing and prints no "[db] " line.
  void ExpectSecondStartChangesNothing() {
    const auto before = Snapshot();
    // This capture takes the log sink away from log_, and its destructor installs an empty sink
    // instead of giving it back. Check log_ before calling this helper, since later lines do not
    // reach it.
    LogCapture second;
    Start();
    EXPECT_EQ(second.With("[db] "), std::vector<std::string>{});
    EXPECT_EQ(Snapshot(), before);
  }

  LogCapture log_;
  security::SubscriptionSecrets secrets_{folder_ / "secret.key"};
};

TEST_F(MigrationsTest, NewFileGetsTheWholeShapeAndItsFirstRows) {
  Start();
  // Creating a file from nothing is not an upgrade, so no "[db] " line may appear.
  EXPECT_EQ(log_.With("[db] "), std::vector<std::string>{});
  for (const char* table : {"tmdb_ratings", "profile_channels", "profile_locked_categories", "content_age_ratings",
                            "recordings", "recording_schedules", "profile_ratings", "downloads",
                            "server_capabilities", "content_tracks", "channel_previews", "track_language_choices"}) {
    EXPECT_FALSE(Columns(table).empty()) << table;
  }
  for (const char* index : {"idx_wh_unique", "idx_epg_unique", "idx_pc_profile", "idx_rec_state", "idx_sched_state",
                            "idx_dl_state", "idx_ch_icon", "idx_mv_icon", "idx_se_cover", "idx_mv_name",
                            "idx_mv_added", "idx_mv_rating", "idx_sr_name", "idx_servers_subscription",
                            "idx_ch_listing", "idx_sr_added", "idx_sr_rating", "idx_cc_members"}) {
    EXPECT_TRUE(HasIndex(index)) << index;
  }
  // The comparison includes column order. Inserts without a column list, as used in several tests
  // here, depend on such an order in their own tables.
  EXPECT_EQ(Columns("profiles"), (std::vector<std::string>{"id", "name", "avatar_color", "pin_hash", "language",
                                                           "created_at", "kind", "age_limit"}));
  EXPECT_EQ(Columns("servers").back(), "max_connections");
  EXPECT_EQ(Columns("movies").size(), 19u);

  const auto profiles = db_.Query("SELECT name, avatar_color, pin_hash, language, kind, age_limit FROM profiles");
  // Exactly one profile is expected: an adult one without a pin or an age limit.
  EXPECT_EQ(profiles, Json::parse(R"([{"name":"Dod","avatar_color":"#FF8C3A","pin_hash":null,"language":"tr",)"
                                  R"("kind":"adult","age_limit":null}])"));
  const auto token_secret = Config("token_secret");
  ASSERT_TRUE(token_secret);
  EXPECT_TRUE(IsLowerHex64(*token_secret));
  // Both finished marks are set although there was nothing to renumber or seal. The third mark
  // stays away because no password was rewritten, and without it DropPlaintextPages below has
  // nothing to do. The key file is missing for the same reason: it appears only once something is
  // sealed.
  EXPECT_EQ(Config("m3u_stream_ids_follow_the_address"), "1");
  EXPECT_EQ(Config("subscription_passwords_are_sealed"), "1");
  EXPECT_FALSE(Config("subscription_passwords_were_sealed_in_place"));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "secret.key"));

  ExpectSecondStartChangesNothing();
  LogCapture job;
  Migrations::DropPlaintextPages(db_);
  EXPECT_TRUE(job.lines.empty());
}

TEST_F(MigrationsTest, SmallRepairsOfOlderFiles) {
  // An older history table without the unique constraint, holding one item twice; an older
  // downloads table whose states lack "paused"; a nine-column search table; an empty token
  // secret; a profile of its own.
  db_.Execute(R"sql(
    CREATE TABLE watch_history (
      id INTEGER PRIMARY KEY AUTOINCREMENT, profile_id INTEGER NOT NULL, content_type TEXT NOT NULL,
      content_id INTEGER NOT NULL, server_id INTEGER NOT NULL, position_ms INTEGER NOT NULL DEFAULT 0,
      duration_ms INTEGER, watched_at INTEGER NOT NULL DEFAULT (unixepoch()), completed INTEGER NOT NULL DEFAULT 0);
    INSERT INTO watch_history(id, profile_id, content_type, content_id, server_id, position_ms) VALUES
      (1, 1, 'movie', 10, 1, 100), (2, 1, 'movie', 10, 1, 200), (3, 1, 'movie', 11, 1, 300);
    CREATE TABLE profiles (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
      avatar_color TEXT NOT NULL DEFAULT '#FF8C3A', pin_hash TEXT, created_at INTEGER NOT NULL DEFAULT 0);
    INSERT INTO profiles(id, name) VALUES (1, 'Mine');
    CREATE TABLE downloads (
      id INTEGER PRIMARY KEY AUTOINCREMENT, profile_id INTEGER NOT NULL, server_id INTEGER NOT NULL,
      content_type TEXT NOT NULL, content_id INTEGER NOT NULL, title TEXT NOT NULL DEFAULT '',
      state TEXT NOT NULL DEFAULT 'waiting' CHECK(state IN ('waiting','running','completed','failed','cancelled')),
      file_path TEXT NOT NULL DEFAULT '', size_bytes INTEGER NOT NULL DEFAULT 0, total_bytes INTEGER NOT NULL DEFAULT 0,
      duration_ms INTEGER NOT NULL DEFAULT 0, message TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL,
      finished_at INTEGER);
    INSERT INTO downloads(id, profile_id, server_id, content_type, content_id, title, state, created_at)
      VALUES (5, 1, 1, 'movie', 10, 'A film', 'completed', 1000), (9, 1, 1, 'episode', 77, 'An episode', 'failed', 2000);
    CREATE VIRTUAL TABLE fts_content USING fts5(content_id UNINDEXED, content_type UNINDEXED, server_id UNINDEXED,
      name, title, plot, "cast", director, genre);
    INSERT INTO fts_content VALUES (1, 'movie', 1, 'n', 't', 'p', 'c', 'd', 'g');
    CREATE TABLE config (key TEXT PRIMARY KEY, value TEXT NOT NULL);
    INSERT INTO config VALUES ('token_secret', '');
  )sql");
  Start();
  // Only these two repairs announce themselves; merging the doubled history item, filling the
  // token secret and extending the profile table happen silently. The list is compared whole, so
  // an extra "[db] " line fails the test.
  EXPECT_EQ(log_.With("[db] "), (std::vector<std::string>{"[db] downloads may now be paused by the viewer",
                                                          "[db] Search index rebuilt for the new field set"}));
  // Rows 1 and 2 agree in profile, type, content and server, and the one with the higher id, at
  // position 200, survives. Row 3 has other content and stays.
  EXPECT_EQ(db_.Query("SELECT id, position_ms FROM watch_history ORDER BY id"),
            Json::parse(R"([{"id":2,"position_ms":200},{"id":3,"position_ms":300}])"));
  // This insert repeats the surviving row's four key values. It must fail, which proves that the
  // unique rule was added after the duplicates were removed.
  EXPECT_THROW(db_.Execute("INSERT INTO watch_history(profile_id, content_type, content_id, server_id) "
                           "VALUES (1, 'movie', 10, 1)"),
               DatabaseError);
  // SQLite cannot change a CHECK constraint in place, so allowing a new state means rebuilding the
  // table. The ids 5 and 9, with a gap between them, show that rows are copied with their own ids
  // instead of being numbered anew.
  EXPECT_EQ(db_.Query("SELECT id, title, state, created_at FROM downloads ORDER BY id"),
            Json::parse(R"([{"id":5,"title":"A film","state":"completed","created_at":1000},)"
                        R"({"id":9,"title":"An episode","state":"failed","created_at":2000}])"));
  // An index disappears together with the table it belongs to, so it has to be created again after
  // a rebuild.
  EXPECT_TRUE(HasIndex("idx_dl_state"));
  // The old CHECK would make this statement throw, so one changed row proves the new constraint is
  // in force.
  EXPECT_EQ(db_.Execute("UPDATE downloads SET state='paused' WHERE id=5"), 1);
  EXPECT_EQ(Columns("fts_content").size(), 10u);
  // The nine-column search table is replaced, not converted: its one row is gone and the new table
  // starts empty.
  EXPECT_EQ(Count("SELECT count(*) FROM fts_content"), 0);
  EXPECT_EQ(Config("token_secret")->size(), 64u);
  // The language and kind columns did not exist in the old table, so their values come from the
  // upgrade. Since a profile was already there, no default one is added beside it.
  EXPECT_EQ(db_.Query("SELECT name, language, kind FROM profiles"),
            Json::parse(R"([{"name":"Mine","language":"tr","kind":"adult"}])"));
  ExpectSecondStartChangesNothing();
}

// The table has the right ten column names, with title and name swapped. A check of the column
// count or of the set of names alone would miss it, so the order itself must be compared.
TEST_F(MigrationsTest, SearchTableWithTheRightColumnsInAnotherOrderIsRebuilt) {
  db_.Execute(
      "CREATE VIRTUAL TABLE fts_content USING fts5(content_id UNINDEXED, content_type UNINDEXED, server_id UNINDEXED, "
      "title, name, plot, \"cast\", director, genre, year)");
  Start();
  EXPECT_EQ(log_.With("[db] "), std::vector<std::string>{"[db] Search index rebuilt for the new field set"});
  EXPECT_EQ(Columns("fts_content")[3], "name");
}

TEST_F(MigrationsTest, SearchTableGainsItsPrefixIndexOnceWithTheSameRowsAndAnswers) {
  db_.Execute(
      "CREATE VIRTUAL TABLE fts_content USING fts5(content_id UNINDEXED, content_type UNINDEXED, server_id UNINDEXED, "
      "name, title, plot, \"cast\", director, genre, year, tokenize = 'unicode61 remove_diacritics 2')");
  // The row ids have gaps (5, 9, 12, 40) so that a rebuild that numbers rows anew would show up in
  // the answers. The letter with a diacritic in row 12 folds to "a" under this tokenizer.
  db_.Execute(
      "INSERT INTO fts_content(rowid, content_id, content_type, server_id, name, plot) VALUES "
      "(5, 10, 'movie', 1, 'Alpha Arrow', 'a story'), (9, 11, 'series', 1, 'Almond', ''), "
      "(12, 12, 'live', 2, 'TR: Apex', 'Ä'), (40, 13, 'movie', 2, 'Beta', 'and alpha again')");
  db_.Execute("CREATE TABLE epg_programmes (id INTEGER PRIMARY KEY AUTOINCREMENT, channel_id TEXT NOT NULL, "
              "start_time INTEGER NOT NULL, end_time INTEGER NOT NULL, title TEXT NOT NULL, description TEXT, category TEXT)");
  db_.Execute("CREATE INDEX idx_epg ON epg_programmes(channel_id, start_time)");
  // Each answer includes the rank, so the new index must keep scores and order as well as the
  // matches. The prefix "a" finds all four rows, the last one through its plot text, which is the
  // 4 expected further down.
  auto answers = [this] {
    Json all = Json::array();
    for (const char* match : {"\"a\"*", "\"al\"*", "\"alpha\"", "\"a\"", "\"tr\" AND \"ap\"*"}) {
      all.push_back(db_.Query("SELECT rowid, content_id, rank FROM fts_content WHERE fts_content MATCH @p0 ORDER BY rank",
                              {match}));
    }
    return all;
  };
  // The answers are taken before Start, while the table still lacks its prefix index; taken later
  // they would only compare the new table with itself.
  const Json before = answers();
  Start();
  EXPECT_EQ(log_.With("[db] "), std::vector<std::string>{"[db] Search index now keeps the first letters of every word"});
  // The stored CREATE statement is searched because the prefix option cannot be seen in the
  // columns or the rows.
  EXPECT_NE(db_.Query("SELECT sql FROM sqlite_master WHERE name = 'fts_content'")[0]["sql"].get<std::string>().find(
                "prefix = '1 2'"),
            std::string::npos);
  EXPECT_EQ(answers(), before);
  EXPECT_EQ(before[0].size(), 4u);
  EXPECT_FALSE(HasIndex("idx_epg"));
  EXPECT_TRUE(HasIndex("idx_epg_on_air"));
  ExpectSecondStartChangesNothing();
}

TEST_F(MigrationsTest, ChannelListIndexWithKeysReplacesTheOneInListOrderOnce) {
  Start();
  // A fresh file must not have the old index, otherwise the replacement checked below would prove
  // nothing.
  EXPECT_FALSE(HasIndex("idx_ch_order"));
  // A file of the release before: the index in list order alone.
  db_.Execute("DROP INDEX idx_ch_listing");
  db_.Execute("CREATE INDEX idx_ch_order ON channels(server_id, num, name)");
  Start();
  EXPECT_FALSE(HasIndex("idx_ch_order"));
  EXPECT_TRUE(HasIndex("idx_ch_listing"));
  ExpectSecondStartChangesNothing();
}

// Three rows of one account (3, 7 and 9), each with rows in every table that carries a server id.
class MergeTest : public MigrationsTest {
 protected:
  void SetUp() override {
    // The first start creates the present tables; the script then takes away what would stop the
    // old state from existing. Without dropping the unique index the three equal accounts could
    // not be inserted, and without deleting the password marks the sealing step would not run
    // again. Servers 4 and 5 differ from the others only in the user name, 5 merely by letter
    // case, and must not be merged.
    Start();
    db_.Execute(R"sql(
      DROP INDEX idx_servers_subscription;
      DELETE FROM config WHERE key LIKE 'subscription_passwords%';
      INSERT INTO profiles(id, name) VALUES (2, 'Other');
      INSERT INTO servers(id, name, server_url, username, password, is_active, last_sync, max_connections) VALUES
        (3, 'old', 'http://p', 'u', 'p3', 0, 100, 1),
        (4, 'other user', 'http://p', 'v', '', 1, NULL, 0),
        (5, 'case differs', 'http://p', 'U', '', 1, NULL, 0),
        (7, 'mid', 'http://p', 'u', 'p7', 1, 300, 2),
        (9, 'new', 'http://p', 'u', 'p9', 0, 200, 0);
    )sql");
    // Film 100 and its category exist under both 3 and 7, so moving the rows of 7 to 3 collides
    // with rows already there.
    for (const int server : {3, 7}) {
      const auto s = std::to_string(server);
      db_.Execute("INSERT INTO movies(stream_id, server_id, name) VALUES (100, " + s + ", 'film of " + s + "')");
      db_.Execute("INSERT INTO content_categories VALUES ('vod', 100, " + s + ", '1')");
    }
    // Most rows hang off 7 and a few off 9, so both merged rows have something to carry over. The
    // two history pairs put the later time once on 7 and once on 3, which separates a rule based
    // on time from one based on the side. Among the settings, some keys exist for both servers and
    // some for one only, and 'stream_url_71_5' belongs to server 71, so a careless match on the
    // digit 7 would damage it.
    db_.Execute(R"sql(
      INSERT INTO categories VALUES ('1', 7, 'vod', 'Films', 1);
      INSERT INTO channels(stream_id, server_id, name) VALUES (41, 7, 'ch');
      INSERT INTO movies(stream_id, server_id, name) VALUES (101, 7, 'only the loser had it');
      INSERT INTO content_categories VALUES ('vod', 101, 7, '1');
      INSERT INTO series(series_id, server_id, name) VALUES (8, 7, 'show');
      INSERT INTO episodes(ep_id, series_id, server_id, season_num, episode_num) VALUES (80, 8, 7, 1, 1);
      INSERT INTO sync_state(server_id, sync_key) VALUES (7, 'vod');
      INSERT INTO watch_history(profile_id, content_type, content_id, server_id, watched_at) VALUES
        (1, 'episode', 500, 3, 10), (1, 'episode', 500, 7, 20),
        (1, 'episode', 501, 3, 20), (1, 'episode', 501, 7, 10),
        (2, 'movie', 101, 9, 5);
      INSERT INTO profile_watchlist(profile_id, content_type, content_id, server_id) VALUES (1, 'movie', 101, 7);
      INSERT INTO profile_channels(profile_id, server_id, stream_id, is_favourite) VALUES (1, 7, 41, 1);
      INSERT INTO profile_locked_categories VALUES (1, 7, 'vod', '1');
      INSERT INTO content_age_ratings VALUES ('vod', 101, 7, 16, 1);
      INSERT INTO recordings(server_id, content_type, content_id, file_path, started_at) VALUES (7, 'live', 41, '/r.mkv', 1);
      INSERT INTO downloads(profile_id, server_id, content_type, content_id, created_at) VALUES (1, 9, 'movie', 101, 1);
      INSERT INTO recording_schedules(server_id, content_id, starts_at, ends_at, created_at) VALUES (7, 41, 1, 2, 1);
      INSERT INTO profile_ratings VALUES (1, 'movie', 101, 9, 8, 1);
      INSERT INTO channel_previews VALUES (7, 41, 'frame', 1);
      INSERT INTO content_tracks(server_id, content_type, content_id, learned_at) VALUES (7, 'movie', 101, 1);
      INSERT INTO server_capabilities VALUES (3, 'edge_token_reuse', 1, 1, 'survivor'), (7, 'edge_token_reuse', 0, 1, 'loser'),
        (9, 'other', 1, 1, '');
      INSERT INTO fts_content(content_id, content_type, server_id, name) VALUES (101, 'movie', 7, 'x'), (100, 'movie', 3, 'y');
      INSERT INTO config VALUES ('stream_url_7_41', 'a41'), ('stream_url_7_42', 'loser42'), ('stream_url_3_42', 'survivor42'),
        ('stream_url_71_5', 'untouched'), ('epg_url_3', 'survivor guide'), ('epg_url_7', 'loser guide'),
        ('sync_progress_3', 'survivor progress'), ('sync_progress_7', 'loser progress'), ('epg_short_9_41', '123');
    )sql");
  }
};

TEST_F(MergeTest, DuplicateAccountsFoldIntoTheLowestRowWithEverythingThatHungOffThem) {
  const auto tables = Migrations::ServerScopedTables();
  Start();
  // Three rows of one account become one, which makes two merged rows: 7 and 9 go into 3.
  EXPECT_EQ(log_.With("[db] "), std::vector<std::string>{"[db] 2 duplicate subscription row(s) merged"});
  const auto servers = db_.Query("SELECT id, name, password, is_active, last_sync, max_connections FROM servers ORDER BY id");
  ASSERT_EQ(servers.size(), 3u);  // 3, 4 and 5
  EXPECT_EQ(servers[0]["id"], 3);
  // The surviving id is the lowest, but name and password come from row 9, the highest. The active
  // flag is set although rows 3 and 9 were inactive, last_sync is 300 out of 100, 300 and 200, and
  // the connection limit is 2 out of 1, 2 and 0.
  EXPECT_EQ(servers[0]["name"], "new");
  // The start also seals passwords, so the stored text is opened before it is compared.
  EXPECT_EQ(secrets_.Open(servers[0]["password"].get<std::string>()), "p9");
  EXPECT_EQ(servers[0]["is_active"], 1);
  EXPECT_EQ(servers[0]["last_sync"], 300);
  EXPECT_EQ(servers[0]["max_connections"], 2);
  EXPECT_EQ(servers[1]["id"], 4);
  EXPECT_EQ(servers[2]["id"], 5);

  // Nothing points at a merged-away row any more, in any table.
  for (const auto table : tables) {
    // The table list comes from the migration code itself, so a table added to that list is
    // covered here without changing the test. The search table is checked separately below.
    EXPECT_EQ(Count("SELECT count(*) FROM " + std::string(table) + " WHERE server_id IN (7, 9)"), 0) << table;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM fts_content WHERE server_id = 7"), 0);
  // For film 100 the survivor's own row wins over the copy from 7, while film 101, known only to
  // 7, moves across.
  EXPECT_EQ(db_.Query("SELECT stream_id, name FROM movies ORDER BY stream_id"),
            Json::parse(R"([{"stream_id":100,"name":"film of 3"},{"stream_id":101,"name":"only the loser had it"}])"));
  // One category link each for films 100 and 101; the second link for film 100 would be a
  // duplicate and is dropped.
  EXPECT_EQ(Count("SELECT count(*) FROM content_categories WHERE server_id = 3"), 2);
  // The later time wins in both pairs: 20 came from server 7 for item 500 and from server 3 for
  // item 501.
  EXPECT_EQ(db_.Query("SELECT content_id, watched_at FROM watch_history WHERE profile_id = 1 ORDER BY content_id"),
            Json::parse(R"([{"content_id":500,"watched_at":20},{"content_id":501,"watched_at":20}])"));
  // Each of these tables had one row, under 7 or 9, and no rival under 3, so exactly one must now
  // be found there.
  for (const char* table : {"downloads", "recording_schedules", "profile_ratings", "channel_previews", "content_tracks",
                            "recordings", "episodes", "profile_channels", "profile_watchlist"}) {
    EXPECT_EQ(Count(std::string("SELECT count(*) FROM ") + table + " WHERE server_id = 3"), 1) << table;
  }
  // Where both sides know a capability, the survivor's entry stays; the one known only to 9 moves
  // over.
  EXPECT_EQ(db_.Query("SELECT capability, detail FROM server_capabilities ORDER BY capability"),
            Json::parse(R"([{"capability":"edge_token_reuse","detail":"survivor"},{"capability":"other","detail":""}])"));

  const auto config = db_.Query("SELECT key, value FROM config WHERE key GLOB 'stream_url_*' OR key GLOB 'epg_*' "
                                "OR key GLOB 'sync_progress_*' ORDER BY key");
  // Keys held by one side are renamed to server 3, as 'epg_short_9_41' is. When both sides hold a
  // key the outcome depends on its kind: the stream address and the sync progress of the survivor
  // stay, but the guide address is taken from the merged row.
  EXPECT_EQ(config, Json::parse(R"([{"key":"epg_short_3_41","value":"123"},)"
                                R"({"key":"epg_url_3","value":"loser guide"},)"
                                R"({"key":"stream_url_3_41","value":"a41"},)"
                                R"({"key":"stream_url_3_42","value":"survivor42"},)"
                                R"({"key":"stream_url_71_5","value":"untouched"},)"
                                R"({"key":"sync_progress_3","value":"survivor progress"}])"));
  // The unique index can be created only once the duplicates are gone, so its presence also
  // confirms the order of the steps.
  EXPECT_TRUE(HasIndex("idx_servers_subscription"));
  EXPECT_EQ(db_.Query("PRAGMA foreign_keys")[0]["foreign_keys"], 1);
  EXPECT_EQ(db_.Query("PRAGMA foreign_key_check"), Json::array());
  ExpectSecondStartChangesNothing();
}

// Playlist channels stored under numbers that do not follow their address.
class RenumberTest : public MigrationsTest {
 protected:
  void SetUp() override {
    Start();
    // The first start has already set this mark on the empty file; with it in place the
    // renumbering would be skipped.
    db_.Execute("DELETE FROM config WHERE key = 'm3u_stream_ids_follow_the_address'");
    // Each channel stands for one case: 17 and 18 share an address and therefore compete for one
    // number, 19 has a blank address, and 22 has none stored. Server 2 is of another type and also
    // has a channel 17, so an update that forgets the server id would change the wrong row.
    db_.Execute(R"sql(
      INSERT INTO servers(id, name, server_url, server_type) VALUES (1, 'list', 'http://list', 'm3u'),
        (2, 'xtream', 'http://x', 'xtream');
      INSERT INTO channels(stream_id, server_id, name) VALUES (17, 1, 'A'), (18, 1, 'A again'), (19, 1, 'blank'),
        (20, 1, 'B'), (22, 1, 'no address'), (17, 2, 'xtream channel');
      INSERT INTO profile_channels(profile_id, server_id, stream_id, is_favourite) VALUES (1, 1, 17, 1), (1, 1, 18, 1);
      INSERT INTO channel_previews VALUES (1, 17, 'frame17', 1);
      INSERT INTO content_categories VALUES ('live', 17, 1, 'news'), ('live', 18, 1, 'news');
      INSERT INTO recording_schedules(server_id, content_id, starts_at, ends_at, created_at) VALUES (1, 17, 1, 2, 1);
      INSERT INTO watch_history(profile_id, content_type, content_id, server_id) VALUES (1, 'live', 17, 1), (1, 'live', 18, 1);
      INSERT INTO recordings(server_id, content_type, content_id, file_path, started_at) VALUES (1, 'live', 17, '/r', 1);
      INSERT INTO config VALUES ('stream_url_1_17', 'http://a'), ('stream_url_1_18', 'http://a'),
        ('stream_url_1_19', ''), ('stream_url_2_17', 'http://x/17');
    )sql");
    // This address is stored sealed, so the renumbering has to open it before it can derive a
    // number.
    ConfigStore::Set(db_, "stream_url_1_20", secrets_.Seal("http://b"));
    // Channel C already carries the number of its address, so it must be neither moved nor
    // counted.
    c_ = PlaylistIdentity::StableId("http://c");
    db_.Execute("INSERT INTO channels(stream_id, server_id, name) VALUES (@p0, 1, 'C')", {c_});
    ConfigStore::Set(db_, ConfigStore::StreamUrlKey(1, c_), "http://c");
  }
  std::int64_t c_ = 0;
};

TEST_F(RenumberTest, PlaylistChannelsTakeTheNumberOfTheirAddressAndCarryTheirRowsAlong) {
  const auto a = PlaylistIdentity::StableId("http://a");
  const auto b = PlaylistIdentity::StableId("http://b");
  Start();
  // The channels moved are 17 and 20. Channels 18, 19 and 22 keep their numbers, of which the
  // second line counts two. Number 18 cannot follow because 17 has taken the number of their
  // common address.
  EXPECT_EQ(log_.With("[db] "),
            (std::vector<std::string>{"[db] 2 playlist channels now follow their address",
                                      "[db] 2 playlist channels keep their old number: their address could not be "
                                      "read or its number is already held"}));
  std::vector<std::int64_t> numbers;
  for (const auto& row : db_.Query("SELECT stream_id FROM channels WHERE server_id = 1 ORDER BY name")) {
    numbers.push_back(row["stream_id"]);
  }
  // Ordered by name: A, A again, B, C, blank, no address.
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{a, 18, b, c_, 19, 22}));
  EXPECT_EQ(Count("SELECT stream_id FROM channels WHERE server_id = 2"), 17);
  const auto a_text = std::to_string(a);
  // Favourites, category links and history had one row each for 17 and 18. Finding two under the
  // new number and 18 shows that the first was carried along and the second neither lost nor
  // merged.
  EXPECT_EQ(Count("SELECT count(*) FROM profile_channels WHERE stream_id IN (" + a_text + ", 18)"), 2);
  EXPECT_EQ(Count("SELECT stream_id FROM channel_previews"), a);
  EXPECT_EQ(Count("SELECT count(*) FROM content_categories WHERE content_id IN (" + a_text + ", 18)"), 2);
  EXPECT_EQ(Count("SELECT content_id FROM recording_schedules"), a);
  EXPECT_EQ(Count("SELECT count(*) FROM watch_history WHERE content_id IN (" + a_text + ", 18)"), 2);
  // Recordings are not carried along: this row keeps 17, whereas the schedules and the history
  // follow the channel.
  EXPECT_EQ(Count("SELECT content_id FROM recordings"), 17);
  // The setting moves with its channel, because its key contains the number; the old key must be
  // gone afterwards.
  EXPECT_EQ(Config(ConfigStore::StreamUrlKey(1, a)), "http://a");
  EXPECT_FALSE(Config("stream_url_1_17"));
  EXPECT_EQ(Config("stream_url_1_18"), "http://a");
  // The sealed address is found under the new key and still opens to the same text.
  EXPECT_EQ(secrets_.Open(*Config(ConfigStore::StreamUrlKey(1, b))), "http://b");
  EXPECT_EQ(Config("stream_url_2_17"), "http://x/17");
  EXPECT_EQ(Config("m3u_stream_ids_follow_the_address"), "1");

  // Once done it is not done again, even when addresses change.
  db_.Execute("UPDATE config SET value = 'http://changed' WHERE key = 'stream_url_1_18'");
  ExpectSecondStartChangesNothing();
}

TEST_F(MigrationsTest, PasswordsAreSealedInPlaceAndTheOldPagesDroppedAfterwards) {
  Schema::Apply(db_);
  // The third password only looks sealed: it begins like a sealed value but is ordinary text that
  // a user could have chosen. The empty one stands for an account without a password.
  db_.Execute(R"sql(
    INSERT INTO servers(id, name, server_url, username, password) VALUES
      (1, 'a', 'http://a', 'u', 'plain one'), (2, 'b', 'http://b', 'u', ''), (3, 'c', 'http://c', 'u', 'sealed.v1.hunter2');
  )sql");
  const auto already = secrets_.Seal("kept as it is");
  db_.Execute("INSERT INTO servers(id, name, server_url, username, password) VALUES (4, 'd', 'http://d', 'u', @p0)",
              {already});
  Migrations::Apply(db_, secrets_);
  const auto passwords = db_.Query("SELECT id, password FROM servers ORDER BY id");
  EXPECT_EQ(secrets_.Open(passwords[0]["password"].get<std::string>()), "plain one");
  EXPECT_EQ(passwords[1]["password"], "");
  // The whole text comes back, prefix included, so the step must do more than look at the
  // beginning to decide what is sealed already.
  EXPECT_EQ(secrets_.Open(passwords[2]["password"].get<std::string>()), "sealed.v1.hunter2");
  // A value that was sealed before is left exactly as it was; sealing it a second time would
  // change the stored text.
  EXPECT_EQ(passwords[3]["password"], already);
  for (const auto& row : passwords) {
    const std::string password = row["password"];
    // Empty passwords are not sealed, so they are left out of this check.
    if (!password.empty()) {
      EXPECT_TRUE(security::SubscriptionSecrets::IsSealed(password)) << password;
    }
  }
  std::ifstream key_file(folder_ / "secret.key");
  std::string key;
  std::getline(key_file, key);
  // 44 characters are the Base64 form of 32 bytes: eleven groups of four characters, the last one
  // padded.
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(FileMode(folder_ / "secret.key"), 0600u);
  EXPECT_EQ(Config("subscription_passwords_were_sealed_in_place"), "1");
  EXPECT_EQ(Config("subscription_passwords_are_sealed"), "1");

  // Rewriting a row can leave its old content in the database file, so dropping those pages is a
  // separate job after the upgrade. The "in place" mark tells it that there is work. Afterwards
  // the mark is emptied, not deleted, and a second call finds nothing to do and prints nothing.
  Migrations::DropPlaintextPages(db_);
  EXPECT_EQ(log_.With("[secrets] "), std::vector<std::string>{"[secrets] the pages the old passwords sat on were dropped"});
  EXPECT_EQ(Config("subscription_passwords_were_sealed_in_place"), "");
  LogCapture again;
  Migrations::DropPlaintextPages(db_);
  EXPECT_TRUE(again.lines.empty());
  ExpectSecondStartChangesNothing();
}

// The key file holds 31 bytes, one fewer than the 32 that a generated key has. The upgrade must
// throw instead of replacing the file, since values sealed under a lost key could not be opened
// again.
TEST_F(MigrationsTest, UnreadableKeyFileStopsTheRunWithoutTouchingPasswords) {
  { std::ofstream(folder_ / "secret.key") << security::Base64::Encode(std::string(31, 'k')); }
  Schema::Apply(db_);
  db_.Execute("INSERT INTO servers(name, server_url, username, password) VALUES ('a', 'http://a', 'u', 'plain')");
  EXPECT_THROW(Migrations::Apply(db_, secrets_), security::UnreadableKeyException);
  EXPECT_EQ(db_.Query("SELECT password FROM servers")[0]["password"], "plain");
  // The finished mark is missing after the failure, so the step is not recorded as done.
  EXPECT_FALSE(Config("subscription_passwords_are_sealed"));
}

TEST_F(MigrationsTest, WithoutASealingServicePasswordsStayAsTheyAre) {
  Schema::Apply(db_);
  db_.Execute("INSERT INTO servers(name, server_url, username, password) VALUES ('a', 'http://a', 'u', 'plain')");
  // Without a sealing service the remaining steps still run, and the missing mark keeps the
  // sealing open for a later start.
  Migrations::Apply(db_, nullptr);
  EXPECT_EQ(db_.Query("SELECT password FROM servers")[0]["password"], "plain");
  EXPECT_FALSE(Config("subscription_passwords_are_sealed"));
}

TEST_F(MigrationsTest, DeletingAServerCascadesOnlyToItsCatalogueAndLearnedFacts) {
  Start();
  // Every table gets one row for server 1 before that server is deleted, so the counts below are
  // either 0 or 1. The cascade works only because the connection has foreign keys switched on.
  db_.Execute(R"sql(
    INSERT INTO servers(id, name, server_url) VALUES (1, 's', 'http://s');
    INSERT INTO categories VALUES ('1', 1, 'live', 'c', 1);
    INSERT INTO channels(stream_id, server_id, name) VALUES (1, 1, 'ch');
    INSERT INTO movies(stream_id, server_id, name) VALUES (1, 1, 'm');
    INSERT INTO series(series_id, server_id, name) VALUES (1, 1, 's');
    INSERT INTO episodes(ep_id, series_id, server_id, season_num, episode_num) VALUES (1, 1, 1, 1, 1);
    INSERT INTO content_categories VALUES ('live', 1, 1, '1');
    INSERT INTO sync_state(server_id, sync_key) VALUES (1, 'live');
    INSERT INTO server_capabilities VALUES (1, 'x', 1, 1, '');
    INSERT INTO content_tracks(server_id, content_type, content_id, learned_at) VALUES (1, 'movie', 1, 1);
    INSERT INTO channel_previews VALUES (1, 1, 'f', 1);
    INSERT INTO watch_history(profile_id, content_type, content_id, server_id) VALUES (1, 'live', 1, 1);
    INSERT INTO profile_watchlist(profile_id, content_type, content_id, server_id) VALUES (1, 'movie', 1, 1);
    INSERT INTO profile_channels(profile_id, server_id, stream_id) VALUES (1, 1, 1);
    INSERT INTO profile_locked_categories VALUES (1, 1, 'live', '1');
    INSERT INTO content_age_ratings VALUES ('vod', 1, 1, 12, 1);
    INSERT INTO recordings(server_id, content_type, content_id, file_path, started_at) VALUES (1, 'live', 1, '/r', 1);
    INSERT INTO recording_schedules(server_id, content_id, starts_at, ends_at, created_at) VALUES (1, 1, 1, 2, 1);
    INSERT INTO profile_ratings VALUES (1, 'movie', 1, 1, 5, 1);
    INSERT INTO downloads(profile_id, server_id, content_type, content_id, created_at) VALUES (1, 1, 'movie', 1, 1);
    DELETE FROM servers WHERE id = 1;
  )sql");
  for (const char* gone : {"categories", "channels", "movies", "series", "episodes", "content_categories",
                           "sync_state", "server_capabilities", "content_tracks", "channel_previews"}) {
    EXPECT_EQ(Count(std::string("SELECT count(*) FROM ") + gone), 0) << gone;
  }
  // These tables hold what belongs to the viewers, such as history, ratings and recordings. Their
  // rows stay although the server they name is gone, so code reading them must cope with an id
  // that no longer has a server.
  for (const char* kept : {"watch_history", "profile_watchlist", "profile_channels", "profile_locked_categories",
                           "content_age_ratings", "recordings", "recording_schedules", "profile_ratings", "downloads"}) {
    EXPECT_EQ(Count(std::string("SELECT count(*) FROM ") + kept), 1) << kept;
  }
}

}  // namespace
}  // namespace morvanta::data
