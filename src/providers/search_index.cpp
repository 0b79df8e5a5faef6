#include "providers/search_index.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data/config_store.h"
#include "host/cancellation.h"
#include "host/log.h"
#include "providers/catalogue_store.h"

namespace morvanta::providers {

namespace {

// The fingerprints of the account's stored lists, in key order, as one text.
constexpr const char* kListsFingerprintSql =
    "SELECT ifnull(group_concat(entry, ';'), '') AS lists FROM "
    "(SELECT sync_key || '=' || ifnull(last_hash, '') AS entry FROM sync_state "
    "WHERE server_id=@p0 ORDER BY sync_key)";

std::string ListsFingerprint(data::Connection& connection, std::int64_t server_id) {
  const std::optional<data::Json> row = connection.QuerySingle(kListsFingerprintSql, {server_id});
  if (!row || !(*row)["lists"].is_string()) return {};
  return (*row)["lists"].get<std::string>();
}

// The index row source of each catalogue type, in the order a rebuild writes them. Texts are
// indexed as stored: NULL becomes the empty text, other values their text form.
struct Source {
  std::string_view catalogue_type;  // as the sync names it
  std::string_view index_type;      // as the index names it
  std::string_view table;
  std::string_view id_column;
  bool full_texts;  // films and series: every text; live channels: the name only
};

constexpr Source kSources[] = {
    {"vod", "movie", "movies", "stream_id", true},
    {"series", "series", "series", "series_id", true},
    {"live", "live", "channels", "stream_id", false},
};

const Source& SourceOf(std::string_view catalogue_type) {
  for (const Source& source : kSources) {
    if (source.catalogue_type == catalogue_type) return source;
  }
  throw std::invalid_argument("Unknown content type: " + std::string(catalogue_type));
}

constexpr std::string_view kIndexColumns = "content_id, content_type, server_id, name, title, plot, \"cast\", director, genre, year";

// SELECT of the index rows of the account ?1's stored items (the columns of kIndexColumns), with
// `more` added to the condition.
std::string SelectSql(const Source& source, std::string_view more = {}) {
  auto text = [](std::string_view column) { return "ifnull(CAST(" + std::string(column) + " AS TEXT), '')"; };
  std::string sql = "SELECT " + std::string(source.id_column) + ", '" + std::string(source.index_type) + "', ?1, " + text("name");
  if (source.full_texts) {
    for (std::string_view column : {"title", "plot", "\"cast\"", "director", "genre", "year"}) sql += ", " + text(column);
  } else {
    sql += ", '', '', '', '', '', ''";
  }
  sql += " FROM " + std::string(source.table) + " WHERE server_id=?1";
  sql += more;
  return sql;
}

// INSERT … SELECT of the same rows.
std::string InsertSql(const Source& source) {
  return "INSERT INTO fts_content(" + std::string(kIndexColumns) + ") " + SelectSql(source);
}

}  // namespace

std::string SearchIndex::MarkerKey(std::int64_t server_id) { return "search_index_" + std::to_string(server_id); }

int SearchIndex::Rebuild(const data::Database& database, std::int64_t server_id, std::stop_token stop) {
  data::Connection connection = database.Open(stop);
  CatalogueStore::PrepareSyncConnection(connection);
  return Rebuild(connection, server_id, stop);
}

int SearchIndex::Rebuild(data::Connection& connection, std::int64_t server_id, std::stop_token stop) {
  data::Transaction transaction(connection);
  connection.Execute("DELETE FROM fts_content WHERE server_id=@p0", data::DbArgs{server_id});
  int count = 0;
  for (const Source& source : kSources) {
    host::ThrowIfStopped(stop);
    count += connection.Execute(InsertSql(source), data::DbArgs{server_id});
  }
  MarkCurrent(connection, server_id);
  host::ThrowIfStopped(stop);
  transaction.Commit();
  host::LogLine("[search] Server " + std::to_string(server_id) + ": search index rebuilt (" + std::to_string(count) + " items)");
  return count;
}

bool SearchIndex::IsCurrent(const data::Database& database, std::int64_t server_id, std::stop_token stop) {
  data::Connection connection = database.Open(stop);
  return IsCurrent(connection, server_id);
}

bool SearchIndex::IsCurrent(data::Connection& connection, std::int64_t server_id) {
  const std::optional<std::string> marker = data::ConfigStore::Get(connection, MarkerKey(server_id));
  return marker && *marker == ListsFingerprint(connection, server_id);
}

void SearchIndex::MarkCurrent(data::Connection& connection, std::int64_t server_id) {
  data::ConfigStore::Set(connection, MarkerKey(server_id), ListsFingerprint(connection, server_id));
}

bool SearchIndex::IsEmpty(data::Connection& connection, std::int64_t server_id) {
  const std::optional<data::Json> row = connection.QuerySingle(
      "SELECT EXISTS(SELECT 1 FROM movies WHERE server_id=@p0) OR EXISTS(SELECT 1 FROM series WHERE server_id=@p0) OR "
      "EXISTS(SELECT 1 FROM channels WHERE server_id=@p0) OR EXISTS(SELECT 1 FROM fts_content WHERE server_id=@p0) AS held",
      {server_id});
  return row && (*row)["held"] == 0;
}

// ---- SearchRows ----

struct SearchRows::State {
  State(data::Connection& connection, std::int64_t server_id, const Source& source)
      : connection(connection),
        server_id(server_id),
        source(source),
        select(connection.Prepare(SelectSql(source, " AND " + std::string(source.id_column) + "=?2"))),
        insert(connection.Prepare("INSERT INTO fts_content(" + std::string(kIndexColumns) + ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)")),
        remove(connection.Prepare("DELETE FROM fts_content WHERE rowid=?1")) {
    select.Bind(1, server_id);
  }
  data::Connection& connection;
  std::int64_t server_id;
  const Source& source;
  // One item's row is read, then written with a plain one-row INSERT: an INSERT … SELECT into the
  // index would open a statement savepoint, and the index writes out what it holds in memory at
  // every savepoint, so each item would cost a segment of its own.
  data::Statement select;
  data::Statement insert;
  data::Statement remove;
  // Index rows of the items, read when a row is first replaced or removed: (item id, row id),
  // ascending, a removed row's id set to kGone; rows added since, by item id.
  static constexpr std::int64_t kGone = -1;
  bool row_ids_loaded = false;
  std::vector<std::pair<std::int64_t, std::int64_t>> row_ids;
  std::unordered_map<std::int64_t, std::int64_t> added_row_ids;
};

SearchRows::SearchRows(data::Connection& connection, std::int64_t server_id, std::string_view catalogue_type)
    : state_(std::make_unique<State>(connection, server_id, SourceOf(catalogue_type))) {}
SearchRows::~SearchRows() = default;
SearchRows::SearchRows(SearchRows&&) noexcept = default;
SearchRows& SearchRows::operator=(SearchRows&&) noexcept = default;

void SearchRows::AddAll() { state_->connection.Execute(InsertSql(state_->source), data::DbArgs{state_->server_id}); }

void SearchRows::Add(std::int64_t id) {
  state_->select.Bind(2, id);
  const bool found = state_->select.Step();
  if (found) {
    for (int i = 0; i < 10; ++i) {
      if (state_->select.Kind(i) == data::ColumnKind::kInteger) {
        state_->insert.Bind(i + 1, state_->select.ColumnInt64(i));
      } else {
        state_->insert.BindText(i + 1, state_->select.ColumnText(i));
      }
    }
  }
  state_->select.Reset();
  state_->select.Bind(1, state_->server_id);
  if (!found) return;
  state_->insert.Run();
  if (state_->row_ids_loaded) state_->added_row_ids[id] = state_->connection.LastInsertRowId();
}

void SearchRows::Replace(std::int64_t id) {
  Remove(id);
  Add(id);
}

void SearchRows::Remove(std::int64_t id) {
  LoadRowIds();
  auto remove = [this](std::int64_t row_id) {
    state_->remove.Bind(1, row_id);
    state_->remove.Run();
  };
  if (const auto added = state_->added_row_ids.find(id); added != state_->added_row_ids.end()) {
    remove(added->second);
    state_->added_row_ids.erase(added);
  }
  auto& loaded = state_->row_ids;
  for (auto it = std::lower_bound(loaded.begin(), loaded.end(), std::pair<std::int64_t, std::int64_t>{id, State::kGone});
       it != loaded.end() && it->first == id; ++it) {
    if (it->second == State::kGone) continue;
    remove(it->second);
    it->second = State::kGone;
  }
}

void SearchRows::LoadRowIds() {
  if (state_->row_ids_loaded) return;
  // Read from the index's own content table ("fts_content_content": the row id, then the columns
  // in order as c0, c1, …), which, unlike the index table, reads only the leading columns.
  data::Statement rows = state_->connection.Prepare("SELECT id, c0 FROM fts_content_content WHERE c2=?1 AND c1=?2");
  rows.Bind(1, state_->server_id);
  rows.BindText(2, state_->source.index_type);
  while (rows.Step()) state_->row_ids.emplace_back(rows.ColumnInt64(1), rows.ColumnInt64(0));
  std::sort(state_->row_ids.begin(), state_->row_ids.end());
  state_->row_ids_loaded = true;
}

}  // namespace morvanta::providers
