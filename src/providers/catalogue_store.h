#pragma once
// The write side of the catalogue sync: stores one provider list (the categories of a content
// type, or its live channels, films or series) for one account. A list whose fingerprint equals
// the one stored last time is not written at all; any other list replaces, in one write
// transaction, what the account holds for that content type, so a failure at any point leaves
// the previous catalogue as it was.
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "data/database.h"
#include "host/clock.h"
#include "providers/sync_list.h"
#include "providers/sync_list_fetch.h"

namespace morvanta::providers {

// Whether a store keeps the account's search index in step with the rows it writes (the index
// was current before, so it stays current, and its marker says so) or leaves it to a rebuild.
enum class SearchUpkeep { kLeftToRebuild, kKeptCurrent };

class CatalogueStore {
 public:
  // The content types of the catalogue tables: "live", "vod", "series".
  static bool IsContentType(std::string_view type);

  CatalogueStore(const data::Database& database, host::IClock& clock);

  // Stores a categories list under the key "cats_" + type: the account's categories of that type
  // become exactly the list's objects. Prints nothing. Database failures and cancellation
  // (host::OperationCancelled) reach the caller with nothing committed. True when it wrote.
  bool StoreCategories(std::int64_t server_id, std::string_view type, const SyncList& list, std::stop_token stop = {});
  // The same on the caller's connection (a sync's own, set up by PrepareSyncConnection), which
  // must be outside a transaction.
  bool StoreCategories(data::Connection& connection, std::int64_t server_id, std::string_view type, const SyncList& list,
                       std::stop_token stop = {}, SearchUpkeep search = SearchUpkeep::kLeftToRebuild);

  // Stores an item list under the key "streams_" + type: the account's rows of that type's table
  // become exactly the list's items that carry a readable id (a later item with the same id wins),
  // vanished items are deleted and the category links become exactly the listed ones. Only
  // what differs is written: rows whose stored values equal the list's are left alone, as are
  // links that match. Prints the " unchanged (" or " updated (" line. Failures as StoreCategories.
  bool StoreStreams(std::int64_t server_id, std::string_view type, const SyncList& list, std::stop_token stop = {});
  bool StoreStreams(data::Connection& connection, std::int64_t server_id, std::string_view type, const SyncList& list,
                    std::stop_token stop = {}, SearchUpkeep search = SearchUpkeep::kLeftToRebuild);

  // A list of at least this many items filling a table that holds no rows of any account drops
  // the table's secondary indexes first and makes them again at the end, in the same transaction:
  // building an index once is quicker than growing it row by row.
  static constexpr std::size_t kRebuildIndexesFrom = 2000;

  // The `sync_state` keys of a content type's lists: "cats_<type>" and "streams_<type>".
  static std::string CategoriesKey(std::string_view type) { return "cats_" + std::string(type); }
  static std::string StreamsKey(std::string_view type) { return "streams_" + std::string(type); }

  // The raw mark of the account's list under `key` ("sync_raw_<server id>_<key>" in `config`),
  // when it still describes the list `sync_state` holds; none otherwise.
  static std::optional<SyncRawMark> RawMark(data::Connection& connection, std::int64_t server_id, std::string_view key);
  // Notes the raw mark of a list just stored or found unchanged; writes only when it differs.
  static void NoteRawMark(data::Connection& connection, std::int64_t server_id, std::string_view key, const SyncRawMark& mark);

  // True when `sync_state` holds exactly `hash` under `key` for the account.
  bool IsUnchanged(std::int64_t server_id, std::string_view key, std::string_view hash, std::stop_token stop = {}) const;
  static bool IsUnchanged(data::Connection& connection, std::int64_t server_id, std::string_view key, std::string_view hash);

  // A bulk write's page cache. Larger caches measured no faster on a 150,000-film list, and the
  // cache counts against the memory a sync may take beside the list it holds.
  static constexpr int kBulkCacheKib = 16 * 1024;
  // Sets a sync connection up: the bulk cache, and commits that do not wait for the disk (the
  // write-ahead log stays consistent; a power cut may lose the last commits, which the next sync
  // writes again because their fingerprints were lost with them).
  static void PrepareSyncConnection(data::Connection& connection);
  // A connection for a whole sync: set up as above, and with automatic checkpoints off, so that
  // the lists' commits do not each copy the log into the database; the sync checkpoints once at
  // its end (Checkpoint).
  data::Connection OpenSyncConnection(std::stop_token stop = {}) const;
  // Copies what the log holds into the database as far as no reader prevents it, without waiting.
  static void Checkpoint(data::Connection& connection);

  // Ids of more than this many vanished items are deleted in several statements.
  static constexpr std::size_t kDeleteChunk = 500;
  // Ids as one JSON array ("[1,2,3]"), for a statement that takes them as a bound value through
  // json_each, never as SQL text.
  static std::string IdArray(std::span<const std::int64_t> ids);

 private:
  void StoreSyncState(data::Connection& connection, std::int64_t server_id, std::string_view key, std::string_view hash);

  const data::Database& database_;
  host::IClock& clock_;
};

}  // namespace morvanta::providers
