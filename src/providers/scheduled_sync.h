#pragma once
// Keeps every active Xtream account current without the user asking: a first delta sync some
// time after the host starts the service, then one every interval counted from the first (a sync
// that outlasts an interval is followed by the next at once; missed ones do not pile up). Runs
// never overlap.
#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>

#include "host/clock.h"
#include "host/hosted_service.h"
#include "providers/sync_engine.h"

namespace morvanta::providers {

class ScheduledSyncService final : public host::IHostedService {
 public:
  static constexpr std::chrono::milliseconds kDefaultFirstDelay = std::chrono::seconds(30);
  static constexpr std::chrono::milliseconds kDefaultInterval = std::chrono::hours(4);

  // Waits are measured on `clock`. The interval is also the minimum age handed to the delta
  // sync, in whole seconds.
  ScheduledSyncService(ISyncEngine& sync, host::IClock& clock,
                       std::optional<std::chrono::milliseconds> first_delay = std::nullopt,
                       std::optional<std::chrono::milliseconds> interval = std::nullopt);
  ~ScheduledSyncService() override;

  // Starts the loop on its own thread.
  void Start() override;
  // Stops the loop and whatever sync it runs; returns when it has ended. Prints nothing.
  void Stop() override;

  // The loop itself, until `stop` fires: first delay, then a sync on every tick. A failing
  // delta sync is printed ("[sync] Scheduled sync failed: <message>") and the loop goes on.
  void Execute(std::stop_token stop);

 private:
  ISyncEngine& sync_;
  host::IClock& clock_;
  std::chrono::milliseconds first_delay_;
  std::chrono::milliseconds interval_;
  std::jthread thread_;
};

}  // namespace morvanta::providers
