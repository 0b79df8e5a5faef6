/*
 * Runs a background thread that sweeps the `recording_schedules` table, once at the start and then
 * at each tick of a timer. A schedule goes from 'waiting' to 'recording' to 'completed', or to
 * 'failed' when its start is refused or its window passes. Progress lives in the table, so a sweep
 * that fails is simply followed by the next. Each UPDATE names the state it expects, so a schedule
 * cancelled between the read and the write is left as it is.
 */
#include "library/scheduled_recording_service.h"

#include <exception>

#include "data/json_numbers.h"
#include "host/cancellation.h"
#include "host/log.h"
#include "host/periodic_timer.h"
#include "library/catalogue_recordings.h"
#include "library/schedule_rules.h"

namespace morvanta::library {
namespace {

int64_t RowNumber(const Json& row, const char* name) {
  const auto it = row.find(name);
  return it == row.end() ? 0 : data::JsonNumbers::Read(*it);
}

std::string RowText(const Json& row, const char* name) {
  const auto it = row.find(name);
  return CatalogueRecordings::Text(it == row.end() ? nullptr : &*it).value_or("");
}

}  // namespace

// The thread works on this object's members, so it has to be joined before they are destroyed.
ScheduledRecordingService::~ScheduledRecordingService() { Stop(); }

void ScheduledRecordingService::Start() {
  // A second call while the thread runs does nothing; after Stop has joined it, a new one can be
  // started.
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

void ScheduledRecordingService::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void ScheduledRecordingService::Execute(std::stop_token stop) {
  host::PeriodicTimer timer(clock_, kPeriod);
  do {
    try {
      Tick(stop);
    } catch (const host::OperationCancelled&) {
      return;
    }
  } while (timer.WaitForNextTick(stop));
}

void ScheduledRecordingService::Tick(std::stop_token stop) {
  try {
    Sweep(secrets_, db_, recordings_, tracks_, clock_.UnixSeconds(), stop);
  } catch (const host::OperationCancelled&) {
    throw;
  } catch (const std::exception& e) {
    // An error raised while the service is stopping counts as the cancellation, so it ends the
    // thread and is not logged as a failed sweep.
    if (stop.stop_requested()) throw host::OperationCancelled();
    host::LogLine(std::string("[schedule] sweep failed: ") + e.what());
  }
}

void ScheduledRecordingService::Sweep(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                      IRecordings& recordings, live::ITrackDiscovery& tracks, int64_t now,
                                      std::stop_token cancel) {
  // The order matters. Ending finished captures first frees their streams for schedules due now.
  // FailMissed comes last because its general message would otherwise replace the more exact one
  // StartDue gives to a schedule that waited for the line.
  CloseFinished(db, recordings, now, cancel);
  StartDue(secrets, db, recordings, tracks, now, cancel);
  FailMissed(db, now, cancel);
}

void ScheduledRecordingService::CloseFinished(const data::Database& db, IRecordings& recordings, int64_t now,
                                              std::stop_token cancel) {
  const Json schedules = db.Query("SELECT * FROM recording_schedules WHERE state='recording'", {}, cancel);
  for (const Json& schedule : schedules) {
    if (!schedule.is_object() || now < RowNumber(schedule, "ends_at") + kFinishAfter) continue;
    const int64_t id = RowNumber(schedule, "id");
    if (const int64_t recording_id = RowNumber(schedule, "recording_id"); recording_id >= 1) {
      // The result is not needed: a capture that ended by itself, or whose row is gone, still
      // leaves the schedule completed.
      recordings.Stop(recording_id, cancel);
    }
    host::LogLine("[schedule] " + std::to_string(id) + " finished: " + RowText(schedule, "title"));
    db.Execute("UPDATE recording_schedules SET state='completed' WHERE id=? AND state='recording'", {id}, cancel);
  }
}

void ScheduledRecordingService::StartDue(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                         IRecordings& recordings, live::ITrackDiscovery& tracks, int64_t now,
                                         std::stop_token cancel) {
  const Json schedules =
      db.Query("SELECT * FROM recording_schedules WHERE state='waiting' ORDER BY starts_at ASC", {}, cancel);
  for (const Json& schedule : schedules) {
    if (!schedule.is_object()) continue;
    const int64_t starts_at = RowNumber(schedule, "starts_at");
    const int64_t ends_at = RowNumber(schedule, "ends_at");
    if (now < starts_at - kDueAhead) continue;
    const int64_t id = RowNumber(schedule, "id");
    const std::string label = "[schedule] " + std::to_string(id);
    if (now >= ends_at) {
      // The window passed while the schedule was waiting, so it fails with the reason its last
      // message points to.
      GaveUp(db, id, WhyItNeverRan(schedule), cancel);
      continue;
    }
    // Cancelled since the read: nothing to start.
    if (!db.QuerySingle("SELECT id FROM recording_schedules WHERE id=? AND state='waiting'", {id}, cancel)) continue;

    const auto type = schedule.find("content_type");
    // A row without the column counts as "live"; a null in it is passed on as "".
    const std::string content_type = type == schedule.end() ? "live" : RowText(schedule, "content_type");
    const RecordingStarted started =
        CatalogueRecordings::StartFor(secrets, db, recordings, tracks, RowNumber(schedule, "server_id"), content_type,
                                     RowNumber(schedule, "content_id"),
                                     ScheduleRules::PlannedLengthMs(starts_at, ends_at, now), cancel);
    if (started.error == RecordingErrors::kLineWatched) {
      host::LogLine(label + " waits its turn: the line is being watched");
      // The state stays 'waiting', so the next sweep tries again until the window ends. The
      // message is what WhyItNeverRan later reads.
      db.Execute("UPDATE recording_schedules SET message=? WHERE id=? AND state='waiting'", {kLineIsBusy, id},
                 cancel);
    } else if (started.row) {
      const int64_t recording_id = RowNumber(*started.row, "id");
      const int changed = db.Execute(
          "UPDATE recording_schedules SET state='recording', recording_id=?, message='' WHERE id=? AND state='waiting'",
          {recording_id, id}, cancel);
      // Starting can take over a minute, and the schedule may be cancelled meanwhile. No changed
      // row means just that, so the new capture is removed with its file and row.
      if (changed == 0) {
        host::LogLine(label + " was cancelled while it started; dropping recording " + std::to_string(recording_id));
        recordings.Delete(recording_id, cancel);
      } else {
        host::LogLine(label + " started recording " + std::to_string(recording_id) + ": " + RowText(schedule, "title"));
      }
    } else {
      const std::string error = started.error.value_or(std::string(RecordingErrors::kNotStarted));
      host::LogLine(label + " could not start: " + error);
      // Final: StartDue reads only 'waiting' rows, so a start refused for any reason but a watched
      // line is not tried again.
      db.Execute("UPDATE recording_schedules SET state='failed', message=? WHERE id=? AND state='waiting'", {error, id},
                 cancel);
    }
  }
}

void ScheduledRecordingService::FailMissed(const data::Database& db, int64_t now, std::stop_token cancel) {
  db.Execute("UPDATE recording_schedules SET state='failed', message=? WHERE state='waiting' AND ends_at<=?",
             {kMissed, now}, cancel);
}

std::string_view ScheduledRecordingService::WhyItNeverRan(const Json& schedule) {
  // The stored message doubles as a marker. If the text of kLineIsBusy changes, rows still waiting
  // with the old text are reported as missed.
  return RowText(schedule, "message") == kLineIsBusy ? kLineWasBusy : kMissed;
}

void ScheduledRecordingService::GaveUp(const data::Database& db, int64_t id, std::string_view message,
                                       std::stop_token cancel) {
  db.Execute("UPDATE recording_schedules SET state='failed', message=? WHERE id=? AND state='waiting'", {message, id},
             cancel);
}

}  // namespace morvanta::library
