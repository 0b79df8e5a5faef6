#pragma once
// Drives the `recording_schedules` table: every 15 s it finishes schedules whose window is over
// (120 s after their end), starts those that are due (30 s before their start) and fails those
// whose window passed unstarted. Every update names the state it expects, so a schedule cancelled
// meanwhile by the schedule routes stays cancelled; a recording whose schedule was cancelled while
// it started is stopped and removed.
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "data/database.h"
#include "host/clock.h"
#include "host/hosted_service.h"
#include "library/recordings.h"
#include "live/track_discovery.h"
#include "security/subscription_secrets.h"

namespace morvanta::library {

class ScheduledRecordingService final : public host::IHostedService {
 public:
  static constexpr std::chrono::seconds kPeriod{15};
  static constexpr int64_t kDueAhead = 30;     // seconds before `starts_at`
  static constexpr int64_t kFinishAfter = 120;  // seconds after `ends_at`
  static constexpr std::string_view kLineIsBusy = "recording.schedule.line_is_busy";
  static constexpr std::string_view kLineWasBusy = "recording.schedule.line_was_busy";
  static constexpr std::string_view kMissed = "recording.schedule.missed";

  ScheduledRecordingService(security::ISubscriptionSecrets& secrets, const data::Database& db,
                            IRecordings& recordings, live::ITrackDiscovery& tracks, host::IClock& clock)
      : secrets_(secrets), db_(db), recordings_(recordings), tracks_(tracks), clock_(clock) {}
  ~ScheduledRecordingService() override;

  void Start() override;
  void Stop() override;

  // The loop, until `stop` fires: a sweep at once, then one every 15 s on the clock. A failing
  // sweep prints "[schedule] sweep failed: <message>" and the loop goes on.
  void Execute(std::stop_token stop);

  // One sweep at `now` (Unix seconds): CloseFinished, StartDue, FailMissed.
  static void Sweep(security::ISubscriptionSecrets& secrets, const data::Database& db, IRecordings& recordings,
                    live::ITrackDiscovery& tracks, int64_t now, std::stop_token cancel);
  // Running schedules at or past `ends_at` + 120 s: their recording stopped, marked 'completed'.
  static void CloseFinished(const data::Database& db, IRecordings& recordings, int64_t now, std::stop_token cancel);
  // Waiting schedules, earliest first, from 30 s before their start: started while their window is
  // open; given up once it has passed.
  static void StartDue(security::ISubscriptionSecrets& secrets, const data::Database& db, IRecordings& recordings,
                       live::ITrackDiscovery& tracks, int64_t now, std::stop_token cancel);
  // Every schedule still waiting whose end has come becomes 'failed', "recording.schedule.missed".
  static void FailMissed(const data::Database& db, int64_t now, std::stop_token cancel);
  // "recording.schedule.line_was_busy" after a busy line, else "recording.schedule.missed".
  static std::string_view WhyItNeverRan(const Json& schedule);
  // A waiting schedule becomes 'failed' with `message`.
  static void GaveUp(const data::Database& db, int64_t id, std::string_view message, std::stop_token cancel);

 private:
  void Tick(std::stop_token stop);

  security::ISubscriptionSecrets& secrets_;
  const data::Database& db_;
  IRecordings& recordings_;
  live::ITrackDiscovery& tracks_;
  host::IClock& clock_;
  std::jthread thread_;
};

}  // namespace morvanta::library
