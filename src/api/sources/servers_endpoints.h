#pragma once
// The "/api/servers" group: the active accounts, one account's catalogue counts, renaming and
// deactivating an account. No route deletes an account's row.
#include <cstdint>
#include <stop_token>

#include "contract/source_records.h"
#include "data/database.h"
#include "host/http_message.h"

namespace morvanta::api::sources {

class ServersEndpoints {
 public:
  // GET /: id, name, server_url, server_type, is_active, last_sync of every active account by id.
  static host::Reply List(const data::Database& db, std::stop_token stop);
  // GET /{serverId}/shape: {"live","movies","series"} row counts; zeros for an unknown id.
  static host::Reply Shape(std::int64_t server_id, const data::Database& db, std::stop_token stop);
  // PATCH /{serverId}: sets the name as sent (a null name fails in the database); always ok.
  static contract::OkResponse Rename(std::int64_t server_id, contract::ServerPatch body, const data::Database& db,
                                     std::stop_token stop);
  // DELETE /{serverId}: marks the account inactive and keeps everything else; always ok.
  static contract::OkResponse Deactivate(std::int64_t server_id, const data::Database& db, std::stop_token stop);
};

}  // namespace morvanta::api::sources
