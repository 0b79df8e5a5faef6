/*
 * Runs delta syncs on a background thread, started by Start and ended by Stop. Execute waits out
 * the first delay, then alternates between a sync and the timer, and one stop token reaches the
 * waits and the sync alike.
 */
#include "providers/scheduled_sync.h"

#include <exception>
#include <string>

#include "host/cancellation.h"
#include "host/log.h"
#include "host/periodic_timer.h"

namespace morvanta::providers {

ScheduledSyncService::ScheduledSyncService(ISyncEngine& sync, host::IClock& clock,
                                           std::optional<std::chrono::milliseconds> first_delay,
                                           std::optional<std::chrono::milliseconds> interval)
    : sync_(sync),
      clock_(clock),
      first_delay_(first_delay.value_or(kDefaultFirstDelay)),
      interval_(interval.value_or(kDefaultInterval)) {}

ScheduledSyncService::~ScheduledSyncService() { Stop(); }

void ScheduledSyncService::Start() {
  // A second Start without a Stop between them does nothing; after Stop the thread is no longer
  // joinable, so the service can start again.
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

void ScheduledSyncService::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void ScheduledSyncService::Execute(std::stop_token stop) {
  // Fractions of a second are cut off: four hours give 14400, and an interval under one second
  // gives 0.
  const int minimum_age = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(interval_).count());
  if (!clock_.SleepFor(first_delay_, stop)) return;
  // The interval is counted from the first sync, not from the end of each one.
  host::PeriodicTimer timer(clock_, interval_);
  do {
    if (!host::RunPass(stop, "[sync] Scheduled sync failed: ", [&] { sync_.RunDeltaSync(minimum_age, stop); })) return;
  } while (timer.WaitForNextTick(stop));
}

}  // namespace morvanta::providers
