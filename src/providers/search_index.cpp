#include "providers/search_index.h"

#include <string>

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

// Texts are indexed as stored: NULL becomes the empty text, other values their text form.
constexpr const char* kSources[] = {
    "INSERT INTO fts_content(content_id, content_type, server_id, name, title, plot, \"cast\", director, genre, year) "
    "SELECT stream_id, 'movie', @p0, ifnull(CAST(name AS TEXT), ''), ifnull(CAST(title AS TEXT), ''), "
    "ifnull(CAST(plot AS TEXT), ''), ifnull(CAST(\"cast\" AS TEXT), ''), ifnull(CAST(director AS TEXT), ''), "
    "ifnull(CAST(genre AS TEXT), ''), ifnull(CAST(year AS TEXT), '') FROM movies WHERE server_id=@p0",
    "INSERT INTO fts_content(content_id, content_type, server_id, name, title, plot, \"cast\", director, genre, year) "
    "SELECT series_id, 'series', @p0, ifnull(CAST(name AS TEXT), ''), ifnull(CAST(title AS TEXT), ''), "
    "ifnull(CAST(plot AS TEXT), ''), ifnull(CAST(\"cast\" AS TEXT), ''), ifnull(CAST(director AS TEXT), ''), "
    "ifnull(CAST(genre AS TEXT), ''), ifnull(CAST(year AS TEXT), '') FROM series WHERE server_id=@p0",
    "INSERT INTO fts_content(content_id, content_type, server_id, name, title, plot, \"cast\", director, genre, year) "
    "SELECT stream_id, 'live', @p0, ifnull(CAST(name AS TEXT), ''), '', '', '', '', '', '' "
    "FROM channels WHERE server_id=@p0",
};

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
  for (const char* source : kSources) {
    host::ThrowIfStopped(stop);
    count += connection.Execute(source, data::DbArgs{server_id});
  }
  data::ConfigStore::Set(connection, MarkerKey(server_id), ListsFingerprint(connection, server_id));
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

}  // namespace morvanta::providers
