/*
 * Brings the database to the current schema in numbered steps that run in a fixed order on one
 * connection. Apply goes through plain SQL first, then calls methods that look at what is there
 * (column names, stored CREATE text or a marker in config) and return early when their work is
 * done; no version number is kept. The order carries meaning: the merge of duplicate accounts
 * reads a column added just before it, and the prefix check expects a search table already in
 * shape. DropPlaintextPages runs apart, on its own connection, and acts on a marker the sealing
 * step leaves.
 */
#include "data/migrations.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "data/config_store.h"
#include "data/playlist_identity.h"
#include "host/cancellation.h"
#include "host/log.h"
#include "security/crypto.h"

namespace morvanta::data {
namespace {

// Steps 1 to 27: each one statement that is harmless to repeat. The duplicate removals run
// before the unique indexes they make room for.
constexpr std::string_view kPlainSteps[] = {
    // 1, 2
    "DELETE FROM watch_history WHERE id NOT IN "
    "(SELECT MAX(id) FROM watch_history GROUP BY profile_id, content_type, content_id, server_id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_wh_unique\n"
    "ON watch_history(profile_id, content_type, content_id, server_id)",
    // 3, 4
    "DELETE FROM epg_programmes WHERE id NOT IN "
    "(SELECT MAX(id) FROM epg_programmes GROUP BY channel_id, start_time, title)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_epg_unique\n"
    "ON epg_programmes(channel_id, start_time, title)",
    // 5
    "CREATE TABLE IF NOT EXISTS tmdb_ratings (\n"
    "    tmdb_id INTEGER PRIMARY KEY,\n"
    "    rating REAL NOT NULL DEFAULT 0,\n"
    "    vote_count INTEGER NOT NULL DEFAULT 0,\n"
    "    fetched_at INTEGER NOT NULL\n"
    ")",
    // 6, 7
    "CREATE TABLE IF NOT EXISTS profile_channels (\n"
    "    profile_id INTEGER NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,\n"
    "    server_id INTEGER NOT NULL,\n"
    "    stream_id INTEGER NOT NULL,\n"
    "    is_favourite INTEGER NOT NULL DEFAULT 0,\n"
    "    is_hidden INTEGER NOT NULL DEFAULT 0,\n"
    "    sort_order INTEGER NOT NULL DEFAULT 0,\n"
    "    updated_at INTEGER NOT NULL DEFAULT (unixepoch()),\n"
    "    PRIMARY KEY (profile_id, server_id, stream_id)\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_pc_profile ON profile_channels(profile_id, server_id)",
    // 8
    "CREATE TABLE IF NOT EXISTS profile_locked_categories (\n"
    "    profile_id INTEGER NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,\n"
    "    server_id INTEGER NOT NULL,\n"
    "    type TEXT NOT NULL CHECK(type IN ('live','vod','series')),\n"
    "    cat_id TEXT NOT NULL,\n"
    "    PRIMARY KEY (profile_id, server_id, type, cat_id)\n"
    ")",
    // 9
    "CREATE TABLE IF NOT EXISTS content_age_ratings (\n"
    "    content_type TEXT NOT NULL CHECK(content_type IN ('live','vod','series')),\n"
    "    content_id INTEGER NOT NULL,\n"
    "    server_id INTEGER NOT NULL,\n"
    "    min_age INTEGER NOT NULL,\n"
    "    seen_at INTEGER NOT NULL,\n"
    "    PRIMARY KEY (content_type, content_id, server_id)\n"
    ")",
    // 10, 11
    "CREATE TABLE IF NOT EXISTS recordings (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    server_id INTEGER NOT NULL,\n"
    "    content_type TEXT NOT NULL CHECK(content_type IN ('live','movie','episode')),\n"
    "    content_id INTEGER NOT NULL,\n"
    "    title TEXT NOT NULL DEFAULT '',\n"
    "    kind TEXT NOT NULL DEFAULT 'recording' CHECK(kind IN ('recording','timeshift')),\n"
    "    state TEXT NOT NULL DEFAULT 'recording' CHECK(state IN ('recording','completed','failed')),\n"
    "    file_path TEXT NOT NULL,\n"
    "    started_at INTEGER NOT NULL,\n"
    "    ended_at INTEGER,\n"
    "    size_bytes INTEGER NOT NULL DEFAULT 0,\n"
    "    duration_ms INTEGER NOT NULL DEFAULT 0\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_rec_state ON recordings(state, started_at)",
    // 12, 13
    "CREATE TABLE IF NOT EXISTS recording_schedules (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    server_id INTEGER NOT NULL,\n"
    "    content_type TEXT NOT NULL DEFAULT 'live' CHECK(content_type IN ('live')),\n"
    "    content_id INTEGER NOT NULL,\n"
    "    title TEXT NOT NULL DEFAULT '',\n"
    "    starts_at INTEGER NOT NULL,\n"
    "    ends_at INTEGER NOT NULL,\n"
    "    state TEXT NOT NULL DEFAULT 'waiting' CHECK(state IN ('waiting','recording','completed','failed','cancelled')),\n"
    "    recording_id INTEGER,\n"
    "    message TEXT NOT NULL DEFAULT '',\n"
    "    created_at INTEGER NOT NULL\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_sched_state ON recording_schedules(state, starts_at)",
    // 14
    "CREATE TABLE IF NOT EXISTS profile_ratings (\n"
    "    profile_id INTEGER NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,\n"
    "    content_type TEXT NOT NULL CHECK(content_type IN ('movie','series','episode')),\n"
    "    content_id INTEGER NOT NULL,\n"
    "    server_id INTEGER NOT NULL,\n"
    "    score INTEGER NOT NULL CHECK(score BETWEEN 1 AND 10),\n"
    "    rated_at INTEGER NOT NULL,\n"
    "    PRIMARY KEY (profile_id, content_type, content_id, server_id)\n"
    ")",
    // 15 (the table text is shared with step 30, see DownloadsTable), 16
    "",
    "CREATE INDEX IF NOT EXISTS idx_dl_state ON downloads(state, created_at)",
    // 17
    "CREATE TABLE IF NOT EXISTS server_capabilities (\n"
    "    server_id INTEGER NOT NULL REFERENCES servers(id) ON DELETE CASCADE,\n"
    "    capability TEXT NOT NULL,\n"
    "    allowed INTEGER NOT NULL CHECK(allowed IN (0, 1)),\n"
    "    measured_at INTEGER NOT NULL,\n"
    "    detail TEXT NOT NULL DEFAULT '',\n"
    "    PRIMARY KEY (server_id, capability)\n"
    ")",
    // 18
    "CREATE TABLE IF NOT EXISTS content_tracks (\n"
    "    server_id INTEGER NOT NULL REFERENCES servers(id) ON DELETE CASCADE,\n"
    "    content_type TEXT NOT NULL,\n"
    "    content_id INTEGER NOT NULL,\n"
    "    audio TEXT NOT NULL DEFAULT '',\n"
    "    subtitle TEXT NOT NULL DEFAULT '',\n"
    "    learned_at INTEGER NOT NULL,\n"
    "    PRIMARY KEY (server_id, content_type, content_id)\n"
    ")",
    // 19
    "CREATE TABLE IF NOT EXISTS channel_previews (\n"
    "    server_id INTEGER NOT NULL REFERENCES servers(id) ON DELETE CASCADE,\n"
    "    stream_id INTEGER NOT NULL,\n"
    "    frame_key TEXT NOT NULL,\n"
    "    captured_at INTEGER NOT NULL,\n"
    "    PRIMARY KEY (server_id, stream_id)\n"
    ")",
    // 20
    "CREATE TABLE IF NOT EXISTS track_language_choices (\n"
    "    profile_id INTEGER NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,\n"
    "    kind TEXT NOT NULL CHECK(kind IN ('audio', 'subtitle')),\n"
    "    tag TEXT NOT NULL,\n"
    "    language TEXT NOT NULL DEFAULT '',\n"
    "    chosen INTEGER NOT NULL DEFAULT 0,\n"
    "    chosen_at INTEGER NOT NULL DEFAULT 0,\n"
    "    PRIMARY KEY (profile_id, kind, tag)\n"
    ")",
    // 21 to 27
    "CREATE INDEX IF NOT EXISTS idx_ch_icon ON channels(stream_icon)",
    "CREATE INDEX IF NOT EXISTS idx_mv_icon ON movies(stream_icon)",
    "CREATE INDEX IF NOT EXISTS idx_se_cover ON series(cover)",
    "CREATE INDEX IF NOT EXISTS idx_mv_name ON movies(server_id, name)",
    "CREATE INDEX IF NOT EXISTS idx_mv_added ON movies(server_id, added DESC, name)",
    "CREATE INDEX IF NOT EXISTS idx_mv_rating ON movies(server_id, rating DESC, name)",
    "CREATE INDEX IF NOT EXISTS idx_sr_name ON series(server_id, name)",
};

// Step 36: indexes the catalogue pages read through: its series newest and best first, and the
// category links of one account, type and category with their items (covering). The index of an
// account's channels in list order it created first is now step 39's.
constexpr std::string_view kCatalogueIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_sr_added ON series(server_id, last_modified DESC, name)",
    "CREATE INDEX IF NOT EXISTS idx_sr_rating ON series(server_id, rating DESC, name)",
    "CREATE INDEX IF NOT EXISTS idx_cc_members ON content_categories(server_id, content_type, cat_id, content_id)",
};

// The downloads table; `name` is "downloads" for step 15 and the widened copy for step 30.
std::string DownloadsTable(std::string_view create, std::string_view name) {
  // Both callers share this text, so a table made by either contains the 'paused' that
  // AllowPausedDownloads looks for. The copy made there names its columns one by one, so a change
  // to the columns here must be checked against those lists.
  return std::string(create) + " " + std::string(name) +
         " (\n"
         "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
         "    profile_id INTEGER NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,\n"
         "    server_id INTEGER NOT NULL,\n"
         "    content_type TEXT NOT NULL CHECK(content_type IN ('movie','episode')),\n"
         "    content_id INTEGER NOT NULL,\n"
         "    title TEXT NOT NULL DEFAULT '',\n"
         "    state TEXT NOT NULL DEFAULT 'waiting' "
         "CHECK(state IN ('waiting','running','completed','failed','cancelled','paused')),\n"
         "    file_path TEXT NOT NULL DEFAULT '',\n"
         "    size_bytes INTEGER NOT NULL DEFAULT 0,\n"
         "    total_bytes INTEGER NOT NULL DEFAULT 0,\n"
         "    duration_ms INTEGER NOT NULL DEFAULT 0,\n"
         "    message TEXT NOT NULL DEFAULT '',\n"
         "    created_at INTEGER NOT NULL,\n"
         "    finished_at INTEGER,\n"
         "    UNIQUE (profile_id, content_type, content_id, server_id)\n"
         ")";
}

// The same index as entry 16 of the plain steps. Step 30 needs it again because dropping the old
// downloads table drops its indexes too, and the plain steps have already run by then.
constexpr std::string_view kDownloadsIndex = "CREATE INDEX IF NOT EXISTS idx_dl_state ON downloads(state, created_at)";

struct AddedColumn {
  std::string_view name;
  std::string_view definition;
};
struct AddedColumns {
  std::string_view table;
  std::vector<AddedColumn> columns;
};

const std::vector<AddedColumns>& AddedColumnTable() {
  // NOT NULL entries carry a DEFAULT because SQLite refuses to add a NOT NULL column without a
  // non-null default; existing rows then read that default. The tables must exist before step 28,
  // as ALTER TABLE fails on a missing one.
  static const std::vector<AddedColumns> table = {
      {"movies",
       {{"title", "TEXT"},
        {"year", "TEXT"},
        {"plot", "TEXT"},
        {"cast", "TEXT"},
        {"director", "TEXT"},
        {"genre", "TEXT"},
        {"release_date", "TEXT"},
        {"youtube_trailer", "TEXT"},
        {"runtime_minutes", "INTEGER"}}},
      {"series",
       {{"rating_5based", "REAL"},
        {"title", "TEXT"},
        {"year", "TEXT"},
        {"backdrop", "TEXT"},
        {"youtube_trailer", "TEXT"},
        {"runtime_minutes", "INTEGER"},
        {"last_modified", "INTEGER"}}},
      {"profiles",
       {{"kind", "TEXT NOT NULL DEFAULT 'adult'"}, {"age_limit", "INTEGER"}, {"language", "TEXT NOT NULL DEFAULT 'tr'"}}},
      {"watch_history", {{"frame_key", "TEXT"}}},
      {"channels",
       {{"tv_archive", "INTEGER NOT NULL DEFAULT 0"},
        {"tv_archive_duration", "INTEGER NOT NULL DEFAULT 0"},
        {"thumbnail", "TEXT"},
        {"quality", "TEXT"},
        {"base_name", "TEXT"}}},
      {"servers", {{"max_connections", "INTEGER NOT NULL DEFAULT 0"}}},
  };
  return table;
}

// Names in the order CreateFts declares them. RebuildFtsIfShapeChanged compares against this list,
// so if the two drift apart the search table is dropped and emptied on each run. kFtsColumnList
// has to match as well, with cast quoted because it is an SQL keyword.
constexpr std::string_view kFtsColumns[] = {"content_id", "content_type", "server_id", "name", "title",
                                            "plot",       "cast",         "director",  "genre", "year"};
// The search table under `name`. The index also keeps every one- and two-letter prefix of its
// words, so a search for the first letters a user types reads one list instead of merging the
// lists of every word that starts with them.
std::string CreateFts(std::string_view name) {
  // UNINDEXED columns are stored and can be read or filtered on, but a MATCH does not search them.
  // The tokenizer folds case and strips diacritics, so "Amélie" is found by "amelie".
  return "CREATE VIRTUAL TABLE " + std::string(name) +
         " USING fts5(\n"
         "    content_id UNINDEXED,\n"
         "    content_type UNINDEXED,\n"
         "    server_id UNINDEXED,\n"
         "    name,\n"
         "    title,\n"
         "    plot,\n"
         "    \"cast\",\n"
         "    director,\n"
         "    genre,\n"
         "    year,\n"
         "    tokenize = 'unicode61 remove_diacritics 2',\n"
         "    prefix = '1 2'\n"
         ")";
}
constexpr std::string_view kFtsColumnList = "content_id, content_type, server_id, name, title, plot, \"cast\", director, genre, year";

bool MarkerSet(Connection& connection, std::string_view key) {
  // A missing key and an empty value both count as not set, which lets DropPlaintextPages clear
  // its marker by writing an empty value.
  const auto value = ConfigStore::Get(connection, key);
  return value && !value->empty();
}

// Switches foreign keys off on this connection for as long as it lives (outside any
// transaction, where the pragma has effect), and back on however the scope ends.
class ForeignKeysOff {
 public:
  explicit ForeignKeysOff(Connection& connection) : connection_(connection) {
    connection_.Execute("PRAGMA foreign_keys = OFF");
  }
  // Nothing may escape from here: an exception leaving a destructor ends the program.
  ~ForeignKeysOff() {
    try {
      connection_.Execute("PRAGMA foreign_keys = ON");
    } catch (...) {
      // The connection is closed by the failing run anyway; a fresh one switches them on again.
    }
  }
  ForeignKeysOff(const ForeignKeysOff&) = delete;
  ForeignKeysOff& operator=(const ForeignKeysOff&) = delete;

 private:
  Connection& connection_;
};

}  // namespace

// ---- Helpers ---------------------------------------------------------------------------------

std::optional<std::string> Migrations::Scalar(Connection& connection, std::string_view sql, const NamedArgs& args) {
  // Reads the first column of the first row. None means that no row came back, an empty string
  // that the value was NULL or empty, so a caller asking just whether a row exists, such as
  // EnsureDefaultProfile, can test the optional alone.
  auto statement = connection.Prepare(sql);
  statement.Bind(args);
  if (!statement.Step()) return std::nullopt;
  if (statement.IsNull(0)) return std::string();
  return std::string(statement.ColumnText(0));
}

std::vector<std::string> Migrations::ColumnNames(Connection& connection, std::string_view table) {
  std::vector<std::string> names;
  auto statement = connection.Prepare("SELECT name FROM pragma_table_info(@table)");
  statement.Bind(NamedArgs{{"@table", table}});
  while (statement.Step()) names.emplace_back(statement.ColumnText(0));
  return names;
}

const std::vector<std::string_view>& Migrations::ServerScopedTables() {
  // The first thirteen hold catalogue, history and profile settings; the last six hold what a
  // viewer queued, planned, rated or what was learned about the account. All of them follow
  // a merged account, so nothing is left pointing at a row that no longer exists.
  static const std::vector<std::string_view> tables = {
      "categories",         "channels",          "movies",          "series",           "episodes",
      "content_categories", "sync_state",        "watch_history",   "profile_watchlist", "profile_channels",
      "profile_locked_categories", "content_age_ratings", "recordings", "downloads",     "recording_schedules",
      "profile_ratings",    "channel_previews",  "content_tracks",  "server_capabilities"};
  // MoveRows splices these names into SQL, so each table must exist by step 29 and have a
  // server_id column. A new table scoped to a server belongs in this list too.
  return tables;
}

const std::vector<Migrations::ConfigKeyFamily>& Migrations::ConfigKeyFamilies() {
  // Config keys that carry a server id in their text, where an update of server_id columns cannot
  // reach it. A family missing from this list would keep its entries under the id of a deleted
  // account after a merge.
  static const std::vector<ConfigKeyFamily> families = {
      {"stream_url_", true, false},
      {"epg_short_", true, false},
      {"sync_progress_", false, false},
      {"epg_url_", false, true},
  };
  return families;
}

// ---- The runner ------------------------------------------------------------------------------

void Migrations::Apply(const Database& database, security::ISubscriptionSecrets* secrets, std::stop_token stop) {
  // The connection holds the stop token too, so a stop request also breaks off a statement already
  // running. Statements outside a Transaction commit one by one, so an interrupted run keeps what
  // it finished and the next run starts again from step 1.
  auto connection = database.Open(stop);
  int step = 0;
  for (const auto sql : kPlainSteps) {
    ++step;
    host::ThrowIfStopped(stop);
    // step counts from 1, so this relies on the downloads placeholder being the fifteenth entry of
    // kPlainSteps. An entry inserted ahead of it would shift the count and make this test replace
    // the wrong statement.
    if (step == 15) {
      connection.Execute(DownloadsTable("CREATE TABLE IF NOT EXISTS", "downloads"));
    } else {
      connection.Execute(sql);
    }
  }
  // Has to precede the merge, which reads servers.max_connections, and step 36, which indexes
  // series.last_modified; an older file may lack both columns until now.
  AddMissingColumns(connection);                               // 28
  MergeDuplicateSubscriptions(connection);                     // 29
  AllowPausedDownloads(connection);                            // 30
  GivePlaylistChannelsAStableNumber(connection, secrets);      // 31
  SealSubscriptionPasswords(connection, secrets);              // 32
  RebuildFtsIfShapeChanged(connection);                        // 33
  EnsureTokenSecret(connection);                               // 34
  EnsureDefaultProfile(connection);                            // 35
  for (const auto sql : kCatalogueIndexes) connection.Execute(sql);  // 36
  IndexSearchPrefixes(connection);                             // 37
  // 38: the guide index by key with start (latest first), title and end supersedes the one by
  // key and start, which the unique index by key, start and title covers as well.
  connection.Execute(
      "CREATE INDEX IF NOT EXISTS idx_epg_on_air ON epg_programmes(channel_id, start_time DESC, title, end_time)");
  // Dropped after its successor exists, so an interruption between the two leaves both indexes
  // rather than none. Step 39 keeps the same order.
  connection.Execute("DROP INDEX IF EXISTS idx_epg");
  // 39: an account's channels in list order, with each channel's id, guide key and category: the
  // guide over every channel and the guide's coverage read the channels from this index alone.
  // It supersedes the index in list order without them.
  connection.Execute(
      "CREATE INDEX IF NOT EXISTS idx_ch_listing ON channels(server_id, num, name, stream_id, epg_channel_id, "
      "category_id)");
  connection.Execute("DROP INDEX IF EXISTS idx_ch_order");
}

// ---- Step 28 ---------------------------------------------------------------------------------

void Migrations::AddMissingColumns(Connection& connection) {
  for (const auto& [table, columns] : AddedColumnTable()) {
    const auto present = ColumnNames(connection, table);
    for (const auto& [name, definition] : columns) {
      if (std::find(present.begin(), present.end(), name) != present.end()) continue;
      // ALTER TABLE has no IF NOT EXISTS for columns, hence the check above. The quotes let a
      // keyword serve as a name, as in ALTER TABLE movies ADD COLUMN "cast" TEXT.
      connection.Execute("ALTER TABLE " + std::string(table) + " ADD COLUMN \"" + std::string(name) + "\" " +
                         std::string(definition));
    }
  }
}

// ---- Step 29 ---------------------------------------------------------------------------------

std::vector<Migrations::DuplicateGroup> Migrations::DuplicateGroups(Connection& connection) {
  std::vector<DuplicateGroup> groups;
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  auto statement = connection.Prepare(
      "SELECT s.server_url, s.username, s.id FROM servers s "
      "JOIN (SELECT server_url, username FROM servers GROUP BY server_url, username HAVING COUNT(*) > 1) d "
      "ON d.server_url = s.server_url AND d.username = s.username ORDER BY s.id");
  while (statement.Step()) {
    std::pair<std::string, std::string> pair{std::string(statement.ColumnText(0)), std::string(statement.ColumnText(1))};
    const auto id = statement.ColumnInt64(2);
    auto found = index.find(pair);
    if (found == index.end()) {
      index.emplace(pair, groups.size());
      groups.push_back({pair.first, pair.second, id, {}});
    } else {
      groups[found->second].losers.push_back(id);
    }
  }
  // Fixes the rule the merge depends on: the lowest id survives and the losers follow in ascending
  // order. Ids 3, 7 and 9 give survivor 3 and losers 7, 9. They are merged in that order, so the
  // newest row is the last to go and an interrupted merge can still read it next time.
  for (auto& group : groups) {
    std::vector<std::int64_t> ids = group.losers;
    ids.push_back(group.survivor);
    std::sort(ids.begin(), ids.end());
    group.survivor = ids.front();
    group.losers.assign(ids.begin() + 1, ids.end());
  }
  return groups;
}

// Gives the survivor the newest row's name, password and type, and the highest is_active,
// last_sync and max_connections of the group. It must run before MoveRows deletes the rows it
// reads. With ids 3 and 9, row 3 takes the password of row 9 but keeps its own last_sync if that
// is later.
void Migrations::CarryAccountForward(Connection& connection, const DuplicateGroup& group) {
  const auto newest = connection.Query(
      "SELECT name, password, server_type, "
      "(SELECT MAX(is_active) FROM servers WHERE server_url=@url AND username=@username) AS active, "
      "(SELECT MAX(last_sync) FROM servers WHERE server_url=@url AND username=@username) AS sync, "
      "(SELECT MAX(max_connections) FROM servers WHERE server_url=@url AND username=@username) AS connections "
      "FROM servers WHERE server_url=@url AND username=@username ORDER BY id DESC LIMIT 1",
      NamedArgs{{"@url", group.url}, {"@username", group.username}});
  if (newest.empty()) return;
  const auto& row = newest[0];
  connection.Execute(
      "UPDATE servers SET name=@name, password=@password, server_type=@type, is_active=@active, last_sync=@sync, "
      "max_connections=@connections WHERE id=@survivor",
      NamedArgs{{"@name", DbValue::FromJson(row["name"])},
                {"@password", DbValue::FromJson(row["password"])},
                {"@type", DbValue::FromJson(row["server_type"])},
                {"@active", DbValue::FromJson(row["active"])},
                {"@sync", DbValue::FromJson(row["sync"])},
                {"@connections", DbValue::FromJson(row["connections"])},
                {"@survivor", group.survivor}});
}

// Hands one losing account's rows and settings to the survivor, then deletes its servers row. That
// row goes last: if the run breaks off earlier, the pair is still found as duplicates next time
// and the move is taken up again.
void Migrations::MoveRows(Connection& connection, std::int64_t survivor, std::int64_t loser) {
  // The history delete must come before the table loop, where UPDATE OR IGNORE would keep the
  // survivor's entry whatever its age. With watched_at 100 on the survivor and 200 on the loser,
  // the 100 row is deleted and the 200 row moves in. With 200 on both, the survivor's stays and
  // the loop removes the loser's.
  const NamedArgs ids{{"@survivor", survivor}, {"@loser", loser}};
  // Of two history entries for the same item, the later one stays (the survivor's on a tie).
  connection.Execute(
      "DELETE FROM watch_history WHERE server_id=@survivor AND EXISTS ("
      "SELECT 1 FROM watch_history l WHERE l.server_id=@loser AND l.profile_id=watch_history.profile_id "
      "AND l.content_type=watch_history.content_type AND l.content_id=watch_history.content_id "
      "AND l.watched_at > watch_history.watched_at)",
      ids);
  // A row whose key the survivor already has stays behind on the update and goes with the delete.
  for (const auto table : ServerScopedTables()) {
    const std::string name(table);
    connection.Execute("UPDATE OR IGNORE " + name + " SET server_id=@survivor WHERE server_id=@loser", ids);
    connection.Execute("DELETE FROM " + name + " WHERE server_id=@loser", NamedArgs{{"@loser", loser}});
  }
  // Search entries are dropped, not moved: an fts5 table has no unique key, so OR IGNORE could not
  // hold back a second entry for an item the survivor already has.
  connection.Execute("DELETE FROM fts_content WHERE server_id=@loser", NamedArgs{{"@loser", loser}});
  MoveConfigKeys(connection, survivor, loser);
  connection.Execute("DELETE FROM servers WHERE id=@loser", NamedArgs{{"@loser", loser}});
}

void Migrations::MoveConfigKeys(Connection& connection, std::int64_t survivor, std::int64_t loser) {
  for (const auto& family : ConfigKeyFamilies()) {
    // REPLACE lets the loser's value overwrite the survivor's, IGNORE leaves the survivor's in
    // place. As losers arrive in ascending order, a newer_wins family ends with the value of the
    // highest id that had one.
    const std::string conflict = family.newer_wins ? "OR REPLACE" : "OR IGNORE";
    const std::string prefix(family.prefix);
    if (family.per_stream) {
      // The trailing "_" keeps the keys of server 12 out of the pattern of server 1.
      const std::string loser_prefix = prefix + std::to_string(loser) + "_";
      const std::string survivor_prefix = prefix + std::to_string(survivor) + "_";
      // GLOB takes "_" literally, whereas LIKE would let it match any character.
      const std::string pattern = loser_prefix + "*";
      // substr counts from 1, so the cut is the prefix length plus one. For loser 12 and survivor
      // 3, "stream_url_12_" has 14 characters and @cut is 15: "stream_url_12_345" keeps "345" and
      // becomes "stream_url_3_345".
      connection.Execute("UPDATE " + conflict + " config SET key=@prefix || substr(key, @cut) WHERE key GLOB @pattern",
                         NamedArgs{{"@prefix", survivor_prefix},
                                   {"@cut", static_cast<std::int64_t>(loser_prefix.size() + 1)},
                                   {"@pattern", pattern}});
      // Removes what OR IGNORE left behind because the survivor already had the key.
      connection.Execute("DELETE FROM config WHERE key GLOB @pattern", NamedArgs{{"@pattern", pattern}});
    } else {
      const std::string survivor_key = prefix + std::to_string(survivor);
      const std::string loser_key = prefix + std::to_string(loser);
      connection.Execute("UPDATE " + conflict + " config SET key=@survivorKey WHERE key=@loserKey",
                         NamedArgs{{"@survivorKey", survivor_key}, {"@loserKey", loser_key}});
      connection.Execute("DELETE FROM config WHERE key=@loserKey", NamedArgs{{"@loserKey", loser_key}});
    }
  }
}

void Migrations::MergeDuplicateSubscriptions(Connection& connection) {
  const auto groups = DuplicateGroups(connection);
  if (!groups.empty()) {
    std::size_t merged = 0;
    {
      // With enforcement on, deleting a servers row would cascade into the tables that reference
      // it; with it off, the deletes touch just the rows they name. The block ends before the
      // index is created, so enforcement is switched on again by then.
      ForeignKeysOff keys_off(connection);
      for (const auto& group : groups) {
        CarryAccountForward(connection, group);
        for (const auto loser : group.losers) {
          MoveRows(connection, group.survivor, loser);
          ++merged;
        }
      }
    }
    host::LogLine("[db] " + std::to_string(merged) + " duplicate subscription row(s) merged");
  }
  // Runs even when nothing was merged. Creating the index fails while two rows share address and
  // user name, so it has to follow the merge; from then on the database itself refuses such a
  // pair.
  connection.Execute(
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_servers_subscription\n"
      "ON servers(server_url, username)");
}

// ---- Step 30 ---------------------------------------------------------------------------------

void Migrations::AllowPausedDownloads(Connection& connection) {
  // SQLite cannot change a CHECK constraint in place, so an older table has to be copied into a
  // wider one. The stored CREATE text shows whether that is still due; a table first made by step
  // 15 already allows 'paused'.
  const auto create = Scalar(connection, "SELECT sql FROM sqlite_master WHERE type='table' AND name='downloads'");
  if (!create || create->find("'paused'") != std::string::npos) return;
  {
    ForeignKeysOff keys_off(connection);
    Transaction transaction(connection);
    connection.Execute("DROP TABLE IF EXISTS downloads_widened");
    connection.Execute(DownloadsTable("CREATE TABLE", "downloads_widened"));
    connection.Execute(
        "INSERT INTO downloads_widened (id, profile_id, server_id, content_type, content_id, title, state, file_path, "
        "size_bytes, total_bytes, duration_ms, message, created_at, finished_at) "
        "SELECT id, profile_id, server_id, content_type, content_id, title, state, file_path, size_bytes, "
        "total_bytes, duration_ms, message, created_at, finished_at FROM downloads");
    // Table changes are transactional in SQLite: a failure before Commit brings the old table back
    // with its rows.
    connection.Execute("DROP TABLE downloads");
    connection.Execute("ALTER TABLE downloads_widened RENAME TO downloads");
    connection.Execute(kDownloadsIndex);
    transaction.Commit();
  }
  host::LogLine("[db] downloads may now be paused by the viewer");
}

// ---- Step 31 ---------------------------------------------------------------------------------

Migrations::RenumberingPlan Migrations::PlaylistRenumbering(Connection& connection,
                                                            security::ISubscriptionSecrets* secrets) {
  // Works out the moves without writing anything. A channel of an m3u server gets the number
  // StableId derives from its stored address; one without an address entry in config drops out of
  // the join and is not counted as kept.
  RenumberingPlan plan;
  // The numbers each playlist server's channels hold now, and those handed out in this plan.
  std::map<std::int64_t, std::set<std::int64_t>> taken;
  {
    auto held = connection.Prepare(
        "SELECT c.server_id, c.stream_id FROM channels c JOIN servers s ON s.id = c.server_id "
        "AND s.server_type = 'm3u'");
    while (held.Step()) taken[held.ColumnInt64(0)].insert(held.ColumnInt64(1));
  }
  auto rows = connection.Prepare(
      "SELECT c.server_id, c.stream_id, u.value FROM channels c "
      "JOIN servers s ON s.id = c.server_id AND s.server_type = 'm3u' "
      "JOIN config u ON u.key = 'stream_url_' || c.server_id || '_' || c.stream_id "
      "ORDER BY c.server_id, c.stream_id");
  while (rows.Step()) {
    const auto server_id = rows.ColumnInt64(0);
    const auto old_id = rows.ColumnInt64(1);
    const std::string stored(rows.ColumnText(2));
    const std::string address = secrets ? secrets->Open(stored) : stored;
    if (address.empty()) {
      ++plan.kept;  // nothing to number it by
      continue;
    }
    const auto new_id = PlaylistIdentity::StableId(address);
    // Already at its number, so neither moved nor counted. This also makes a second plan pass over
    // channels moved earlier.
    if (new_id == old_id) continue;
    auto& numbers = taken[server_id];
    if (numbers.contains(new_id)) {
      ++plan.kept;  // another channel of this playlist holds or was just given that number
      continue;
    }
    // The old number stays in the set although the channel leaves it, so a new number is never one
    // held at the start or handed out before, and the moves do not depend on their order. If
    // channel 1 should become 2 while 2 becomes 9, then 1 is kept and 2 moves to 9.
    numbers.insert(new_id);
    plan.moves.push_back({server_id, old_id, new_id});
  }
  return plan;
}

void Migrations::GivePlaylistChannelsAStableNumber(Connection& connection, security::ISubscriptionSecrets* secrets) {
  if (MarkerSet(connection, kRenumberedMarker)) return;
  const auto plan = PlaylistRenumbering(connection, secrets);
  if (!plan.moves.empty()) {
    Transaction transaction(connection);
    // OR REPLACE removes a row already under the new number. The plan avoids that for channels,
    // but profile settings, previews or addresses may exist for a number no channel holds.
    auto channels = connection.Prepare("UPDATE OR REPLACE channels SET stream_id=@new WHERE server_id=@server AND stream_id=@old");
    auto settings = connection.Prepare(
        "UPDATE OR REPLACE profile_channels SET stream_id=@new WHERE server_id=@server AND stream_id=@old");
    auto previews = connection.Prepare(
        "UPDATE OR REPLACE channel_previews SET stream_id=@new WHERE server_id=@server AND stream_id=@old");
    // Rows that would clash with a row already under the new number stay where they are rather
    // than fail the step.
    auto categories = connection.Prepare(
        "UPDATE OR IGNORE content_categories SET content_id=@new WHERE server_id=@server AND content_type='live' "
        "AND content_id=@old");
    auto schedules = connection.Prepare(
        "UPDATE OR IGNORE recording_schedules SET content_id=@new WHERE server_id=@server AND content_type='live' "
        "AND content_id=@old");
    auto history = connection.Prepare(
        "UPDATE OR IGNORE watch_history SET content_id=@new WHERE server_id=@server AND content_type='live' "
        "AND content_id=@old");
    auto address = connection.Prepare("UPDATE OR REPLACE config SET key=@new_key WHERE key=@old_key");
    for (const auto& move : plan.moves) {
      const NamedArgs ids{{"@new", move.new_id}, {"@server", move.server_id}, {"@old", move.old_id}};
      // Each of the six statements names @new, @server and @old, so one argument list serves them
      // all. Run resets a statement but keeps its bindings, which the next move overwrites.
      for (auto* statement : {&channels, &settings, &previews, &categories, &schedules, &history}) {
        statement->Bind(ids);
        statement->Run();
      }
      // The config key contains the channel number, so it has to move along or the channel would
      // lose its address.
      address.Bind(NamedArgs{{"@new_key", ConfigStore::StreamUrlKey(move.server_id, move.new_id)},
                             {"@old_key", ConfigStore::StreamUrlKey(move.server_id, move.old_id)}});
      address.Run();
    }
    transaction.Commit();
  }
  // Set after the commit. Should the run end between the two, the next one finds the moved
  // channels already at their number. Once the marker is set, this step does not try the kept
  // channels again.
  ConfigStore::Set(connection, kRenumberedMarker, "1");
  if (!plan.moves.empty()) {
    host::LogLine("[db] " + std::to_string(plan.moves.size()) + " playlist channels now follow their address");
  }
  if (plan.kept > 0) {
    host::LogLine("[db] " + std::to_string(plan.kept) +
                  " playlist channels keep their old number: their address could not be read or its number is "
                  "already held");
  }
}

// ---- Step 32 ---------------------------------------------------------------------------------

void Migrations::SealSubscriptionPasswords(Connection& connection, security::ISubscriptionSecrets* secrets) {
  // Returns without setting the marker, so a later run that has a secrets object still does the
  // work.
  if (secrets == nullptr) return;
  if (MarkerSet(connection, kSealedMarker)) return;
  const auto columns = ColumnNames(connection, "servers");
  if (std::find(columns.begin(), columns.end(), "password") == columns.end()) return;
  // Rows are collected first and the SELECT is closed with its block, so it is not reading while
  // the same table is updated, nor holding up the checkpoint below.
  std::vector<std::pair<std::string, std::int64_t>> plain;
  {
    auto rows = connection.Prepare("SELECT id, password FROM servers WHERE password<>''");
    while (rows.Step()) {
      std::string password(rows.ColumnText(1));
      // Lets an interrupted run resume: passwords sealed before the break are recognised and
      // passed over.
      if (!security::SubscriptionSecrets::IsSealed(password)) plain.emplace_back(std::move(password), rows.ColumnInt64(0));
    }
  }
  if (!plain.empty()) {
    // Set first, so that an interruption below still leads to the compaction.
    ConfigStore::Set(connection, kSealedInPlaceMarker, "1");
    auto update = connection.Prepare("UPDATE servers SET password=@password WHERE id=@id");
    for (auto& [password, id] : plain) {
      update.Bind(NamedArgs{{"@password", secrets->Seal(password)}, {"@id", id}});
      update.Run();
      security::SecureErase(password);
    }
    // Asks SQLite to copy the log into the main file and cut it to zero length, since the log may
    // still hold pages from before the update.
    connection.Execute("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  // Written after the last update, so a failure above leaves the step due again. It is also
  // written when nothing needed sealing.
  ConfigStore::Set(connection, kSealedMarker, "1");
}

// Completes the sealing step: an updated row can leave its old bytes in unused parts of the file,
// and VACUUM rebuilds the file from live content. It does nothing unless that step left its
// marker. VACUUM cannot run inside a transaction, so none may be open here.
void Migrations::DropPlaintextPages(const Database& database, std::stop_token stop) {
  auto connection = database.Open(std::move(stop));
  if (!MarkerSet(connection, kSealedInPlaceMarker)) return;
  connection.Execute("VACUUM");
  // VACUUM writes the new file through the write-ahead log; copy it into the main file now and
  // empty the log, so the old pages are gone from both.
  connection.Execute("PRAGMA wal_checkpoint(TRUNCATE)");
  // Cleared last, so that a stop or failure during the VACUUM leaves the marker and the work is
  // repeated next time.
  ConfigStore::Set(connection, kSealedInPlaceMarker, "");
  host::LogLine("[secrets] the pages the old passwords sat on were dropped");
}

// ---- Steps 33 to 35 --------------------------------------------------------------------------

void Migrations::RebuildFtsIfShapeChanged(Connection& connection) {
  // A missing table gives an empty list, which differs from the expected one, so this method also
  // creates the search table the first time.
  const auto columns = ColumnNames(connection, "fts_content");
  if (std::equal(columns.begin(), columns.end(), std::begin(kFtsColumns), std::end(kFtsColumns))) return;
  connection.Execute("DROP TABLE IF EXISTS fts_content");
  // The new table starts empty. Unlike step 37, nothing is copied, because the old columns do not
  // match.
  connection.Execute(CreateFts("fts_content"));
  host::LogLine("[db] Search index rebuilt for the new field set");
}

// ---- Step 37 ---------------------------------------------------------------------------------

void Migrations::IndexSearchPrefixes(Connection& connection) {
  // The prefix option shows in the stored CREATE text but not in the column names, so step 33
  // cannot notice that it is missing. A table step 33 has just created already has it.
  const auto create = Scalar(connection, "SELECT sql FROM sqlite_master WHERE type='table' AND name='fts_content'");
  if (!create || create->find("prefix") != std::string::npos) return;
  {
    // The rows move with their row ids, so the table holds exactly what it held.
    Transaction transaction(connection);
    connection.Execute(CreateFts("fts_content_prefixed"));
    // fts5 splits each row into words again as it is inserted, and this is what fills the prefix
    // lists.
    connection.Execute("INSERT INTO fts_content_prefixed(rowid, " + std::string(kFtsColumnList) + ") SELECT rowid, " +
                       std::string(kFtsColumnList) + " FROM fts_content");
    connection.Execute("DROP TABLE fts_content");
    connection.Execute("ALTER TABLE fts_content_prefixed RENAME TO fts_content");
    transaction.Commit();
  }
  host::LogLine("[db] Search index now keeps the first letters of every word");
}

// Returns a stored non-empty value unchanged, so the secret stays the same from run to run;
// otherwise it stores 32 random bytes as 64 hex digits. Apply ignores the result and calls it for
// that effect.
std::string Migrations::EnsureTokenSecret(Connection& connection) {
  if (auto stored = ConfigStore::Get(connection, kTokenSecretKey); stored && !stored->empty()) return *stored;
  const auto secret = security::Hex(security::RandomBytes(32));
  ConfigStore::Set(connection, kTokenSecretKey, secret);
  return secret;
}

void Migrations::EnsureDefaultProfile(Connection& connection) {
  // One profile of any name is enough to skip the insert. The insert names a single column and the
  // others take their defaults, so it has to come after step 28 has added columns such as kind and
  // language.
  if (Scalar(connection, "SELECT id FROM profiles LIMIT 1")) return;
  connection.Execute("INSERT INTO profiles(name) VALUES('Dod')");
}

}  // namespace morvanta::data
