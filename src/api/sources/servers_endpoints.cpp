/*
 * Answers the account routes with one SQL statement each, passing rows straight on as JSON.
 * Deactivating only clears is_active, which is the column the list filters on, so the account
 * disappears from the list while its row stays.
 */
#include "api/sources/servers_endpoints.h"

#include "contract/json_results.h"

namespace morvanta::api::sources {

host::Reply ServersEndpoints::List(const data::Database& db, std::stop_token stop) {
  return contract::JsonResults::Node(db.Query(
      "SELECT id, name, server_url, server_type, is_active, last_sync FROM servers WHERE is_active=1 ORDER BY id", {},
      stop));
}

host::Reply ServersEndpoints::Shape(std::int64_t server_id, const data::Database& db, std::stop_token stop) {
  // A SELECT of three subqueries without a FROM yields exactly one row, so the result can be
  // dereferenced even when no account has this id.
  return contract::JsonResults::Node(*db.QuerySingle(
      "SELECT (SELECT count(*) FROM channels WHERE server_id=@p0) AS live, "
      "(SELECT count(*) FROM movies WHERE server_id=@p0) AS movies, "
      "(SELECT count(*) FROM series WHERE server_id=@p0) AS series",
      {server_id}, stop));
}

contract::OkResponse ServersEndpoints::Rename(std::int64_t server_id, contract::ServerPatch body,
                                              const data::Database& db, std::stop_token stop) {
  db.Execute("UPDATE servers SET name=@p0 WHERE id=@p1", {body.name, server_id}, stop);
  return contract::OkResponse{true};
}

contract::OkResponse ServersEndpoints::Deactivate(std::int64_t server_id, const data::Database& db,
                                                  std::stop_token stop) {
  // Connecting the same address and user again through XtreamEndpoints::Connect sets is_active
  // back to 1 on this row.
  db.Execute("UPDATE servers SET is_active=0 WHERE id=@p0", {server_id}, stop);
  return contract::OkResponse{true};
}

}  // namespace morvanta::api::sources
