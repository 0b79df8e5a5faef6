#pragma once
// The full-text index of the catalogue (`fts_content`): one row per stored film ("movie"),
// series ("series") and live channel ("live") of an account, holding its name and, for films and
// series, title, plot, cast, director, genre and year as stored. The index of an account is
// always rebuilt whole, in one transaction, so searches see either the old or the new rows.
#include <cstdint>
#include <stop_token>
#include <string>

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

  // The `config` key ("search_index_<server id>") under which a rebuild notes the list
  // fingerprints it was built from; `sync_state` holds only the lists' own rows.
  static std::string MarkerKey(std::int64_t server_id);
};

}  // namespace morvanta::providers
