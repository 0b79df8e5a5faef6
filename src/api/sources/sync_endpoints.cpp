/*
 * Starts a sync of the accounts in the background and reads back the sync_state rows. The trigger
 * reply says only that the job was handed over; its outcome has to be read separately.
 */
#include "api/sources/sync_endpoints.h"

#include "contract/json_results.h"
#include "contract/source_records.h"

namespace morvanta::api::sources {

host::Reply SyncEndpoints::TriggerSync(providers::ISyncEngine& engine, host::IBackgroundTasks& tasks) {
  // The job may still run after the reply, so it captures just the engine, which outlives the
  // router, and uses the stop token it is given.
  tasks.Run("sync", [&engine](std::stop_token stop) { engine.RunDeltaSync(0, stop); });
  return contract::AppJsonContext::Reply(contract::SyncStartedResponse{std::string("started")});
}

host::Reply SyncEndpoints::SyncStatus(std::optional<std::int64_t> server_id, const data::Database& db,
                                      std::stop_token stop) {
  // Latest first; rows never synced last.
  if (server_id && *server_id != 0) {
    return contract::JsonResults::Node(db.Query(
        "SELECT * FROM sync_state WHERE server_id=@p0 ORDER BY last_sync IS NULL, last_sync DESC", {*server_id}, stop));
  }
  return contract::JsonResults::Node(
      db.Query("SELECT * FROM sync_state ORDER BY last_sync IS NULL, last_sync DESC", {}, stop));
}

}  // namespace morvanta::api::sources
