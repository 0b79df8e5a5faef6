#pragma once
// The "/api/sync" group: a sync of every active Xtream account, and the change-detection rows.
#include <cstdint>
#include <optional>
#include <stop_token>

#include "data/database.h"
#include "host/background_tasks.h"
#include "host/http_message.h"
#include "providers/sync_engine.h"

namespace morvanta::api::sources {

class SyncEndpoints {
 public:
  // POST /trigger: starts the job "sync" (every active Xtream account, none passed over for a
  // recent sync) and answers {"status":"started"} at once.
  static host::Reply TriggerSync(providers::ISyncEngine& engine, host::IBackgroundTasks& tasks);

  // GET /status: the `sync_state` rows of one account (all when absent or 0), latest first.
  static host::Reply SyncStatus(std::optional<std::int64_t> server_id, const data::Database& db, std::stop_token stop);
};

}  // namespace morvanta::api::sources
