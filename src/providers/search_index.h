#pragma once
// The full-text index of the catalogue (`fts_content`): one row per stored film ("movie"),
// series ("series") and live channel ("live") of an account, holding its name and, for films and
// series, title, plot, cast, director, genre and year as stored. The index of an account is
// either rebuilt whole in one transaction, or kept in step by the sync (SearchRows) inside the
// transaction that stores the rows, so searches see either the old or the new rows.
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "data/database.h"

namespace morvanta::providers {

class SearchIndex {
 public:
  // Replaces the account's index rows with rows built from its stored films, series and live
  // channels, in that order, and prints "[search] Server <id>: search index rebuilt (<n> items)".
  // Returns the number of rows written. Database failures and cancellation reach the caller with
  // the previous rows kept.
  static int Rebuild(const data::Database& database, std::int64_t server_id, std::stop_token stop = {});
  // The same on the caller's connection (a sync's own), which must be outside a transaction.
  static int Rebuild(data::Connection& connection, std::int64_t server_id, std::stop_token stop = {});

  // True when the account's index was last rebuilt from exactly the catalogue lists that are
  // stored now (the fingerprints in `sync_state` have not changed since), so a rebuild would
  // write the same rows again.
  static bool IsCurrent(const data::Database& database, std::int64_t server_id, std::stop_token stop = {});
  static bool IsCurrent(data::Connection& connection, std::int64_t server_id);

  // Notes in the marker that the account's index matches the lists stored now; for a writer that
  // keeps the index in step with the rows it stores (SearchRows), in the same transaction.
  static void MarkCurrent(data::Connection& connection, std::int64_t server_id);

  // True when the account has neither index rows nor catalogue rows: an index kept in step from
  // here on is the one a rebuild would make.
  static bool IsEmpty(data::Connection& connection, std::int64_t server_id);

  // The `config` key ("search_index_<server id>") under which a rebuild notes the list
  // fingerprints it was built from; `sync_state` holds only the lists' own rows.
  static std::string MarkerKey(std::int64_t server_id);
};

// Keeps the index rows of one account's items of one catalogue type ("live", "vod" or "series")
// in step with their stored rows, inside the caller's transaction: the same rows, built by the
// same expressions, as a rebuild would write for them. Must not outlive the connection.
class SearchRows {
 public:
  SearchRows(data::Connection& connection, std::int64_t server_id, std::string_view catalogue_type);
  ~SearchRows();
  SearchRows(SearchRows&&) noexcept;
  SearchRows& operator=(SearchRows&&) noexcept;

  // Writes the rows of every stored item of the type at once (the type had no index rows).
  void AddAll();
  // Writes the row of the stored item `id`, which has none yet.
  void Add(std::int64_t id);
  // Writes the row of the stored item `id` again, after its stored values changed.
  void Replace(std::int64_t id);
  // Removes the row of item `id`, whose stored row is gone.
  void Remove(std::int64_t id);
  // Deletes the rows that Replace and Remove left to delete (they are deleted together, many per
  // statement, which the index does several times quicker than one by one). Due before the
  // caller's transaction commits.
  void Finish();

 private:
  struct State;
  void LoadRowIds();
  std::unique_ptr<State> state_;
};

}  // namespace morvanta::providers
