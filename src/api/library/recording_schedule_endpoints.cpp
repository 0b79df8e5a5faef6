/*
 * Plans, lists and cancels future recordings of live channels in the recording_schedules table. A
 * row is created as 'waiting'; 'recording' is the other open state, and 'completed', 'failed' and
 * 'cancelled' are final. The table is shared with a sweep that moves rows on by itself, so
 * CancelSchedule changes a row only if its state is still the one it read, and otherwise reads it
 * again.
 */
#include "api/library/recording_schedule_endpoints.h"

#include <string>

#include "api/library/library_rows.h"
#include "contract/json_results.h"
#include "host/http_client_text.h"
#include "library/schedule_rules.h"

namespace morvanta::api::library {
namespace {

using contract::JsonResults;
using Json = RecordingScheduleEndpoints::Json;

// A row in one of these states is not cancelled any more; CancelSchedule reports it as it stands.
bool IsFinal(const std::string& state) { return state == "completed" || state == "failed" || state == "cancelled"; }

host::Reply Answer(bool cancelled, const std::string& state) {
  return JsonResults::Node(Json{{"cancelled", cancelled}, {"state", state}});
}

}  // namespace

// Gives the numbers that go with a refusal message, 6 hours or 14 days; other keys get an empty
// object.
Json RecordingScheduleEndpoints::ScheduleArguments(std::string_view key) {
  if (key == "recording.schedule.too_long") return Json{{"hours", 6}};
  if (key == "recording.schedule.too_far_ahead") return Json{{"days", 14}};
  return Json::object();
}

host::Reply RecordingScheduleEndpoints::ListSchedules(const data::Database& db, std::stop_token stop) {
  // The left join keeps a schedule whose channel has left the catalogue, with a null channel_name.
  // Running recordings come first, then waiting ones, then the finished, each group by start time.
  return JsonResults::Node(db.Query(
      "SELECT s.*, c.name AS channel_name\n"
      "FROM recording_schedules s\n"
      "LEFT JOIN channels c\n"
      "       ON c.stream_id = s.content_id AND c.server_id = s.server_id\n"
      "ORDER BY CASE s.state WHEN 'recording' THEN 0 WHEN 'waiting' THEN 1 ELSE 2 END,\n"
      "         s.starts_at",
      {}, stop));
}

host::Reply RecordingScheduleEndpoints::CreateSchedule(const data::Database& db, const host::IClock& time,
                                                       std::optional<contract::ScheduleBody> body,
                                                       std::stop_token stop) {
  // A missing body is treated as an empty one: the content type defaults to "live", the ids and
  // times to 0, and the request is refused as having no window.
  const contract::ScheduleBody read = body.value_or(contract::ScheduleBody{});
  if (read.content_type.value_or("live") != "live") return JsonResults::Coded(400, "recording.schedule.live_only");
  const std::int64_t server_id = read.server_id.value_or(0);
  const std::int64_t content_id = read.content_id.value_or(0);
  const std::int64_t starts_at = read.starts_at.value_or(0);
  const std::int64_t ends_at = read.ends_at.value_or(0);
  if (server_id <= 0 || content_id <= 0 || starts_at <= 0 || ends_at <= 0)
    return JsonResults::Coded(400, "recording.schedule.missing_window");

  const std::int64_t now = time.UnixSeconds();
  // Runs after the check for positive values, so the rules see real times. The same `now` is later
  // stored as created_at.
  if (const auto refusal = morvanta::library::ScheduleRules::Refuse(starts_at, ends_at, now))
    return JsonResults::Coded(400, std::string(*refusal), ScheduleArguments(*refusal));

  const auto channel =
      db.QuerySingle("SELECT name FROM channels WHERE stream_id=@p0 AND server_id=@p1", {content_id, server_id}, stop);
  if (!channel) return JsonResults::Coded(404, "recording.schedule.channel_missing");
  // A duplicate is the same channel with the same start in an open state. A cancelled, failed or
  // completed row does not count, so a cancelled plan can be made again.
  if (db.QuerySingle("SELECT id FROM recording_schedules\n"
                     "WHERE server_id=@p0 AND content_id=@p1 AND starts_at=@p2\n"
                     "  AND state IN ('waiting','recording')",
                     {server_id, content_id, starts_at}, stop))
    return JsonResults::Coded(409, "recording.schedule.already_planned");

  // The trimmed text is a view into `read.title`, so `read` must outlive it; the title is copied
  // on the next line. A title of blanks only falls back to the channel's name.
  const std::string_view given = read.title ? host::TrimWhiteSpace(*read.title) : std::string_view();
  const std::string title = given.empty() ? LibraryRows::Text(*channel, "name") : std::string(given);
  // The insert answers its own row, so the reply is the row this request stored.
  auto row = db.QuerySingle(
      "INSERT INTO recording_schedules\n"
      "    (server_id, content_type, content_id, title, starts_at, ends_at, state, created_at)\n"
      "VALUES (@p0, 'live', @p1, @p2, @p3, @p4, 'waiting', @p5)\n"
      "RETURNING *",
      {server_id, content_id, title, starts_at, ends_at, now}, stop);
  return JsonResults::Node(row.value_or(Json::object()));
}

host::Reply RecordingScheduleEndpoints::CancelSchedule(const data::Database& db,
                                                       morvanta::library::IRecordings& recordings, std::int64_t id,
                                                       std::stop_token stop) {
  auto row = db.QuerySingle("SELECT * FROM recording_schedules WHERE id=@p0", {id}, stop);
  if (!row) return JsonResults::Coded(404, "recording.schedule.not_found");
  // The sweep moves a row at most twice (waiting → recording → completed or failed), so a few
  // rounds always settle it.
  for (int round = 0; round < 4; ++round) {
    const std::string state = LibraryRows::Text(*row, "state");
    // Also reached on a later round, when the sweep finished the recording in the meantime: the
    // answer is then "cancelled" false with the state it ended in.
    if (IsFinal(state)) return Answer(false, state);
    const auto* recording_id = LibraryRows::Member(*row, "recording_id");
    // The capture is stopped before the row is marked. A row in 'recording' with no recording_id
    // has nothing to stop and is only marked.
    if (state == "recording" && recording_id && !recording_id->is_null())
      recordings.Stop(LibraryRows::Id(recording_id), stop);
    // The state in the WHERE clause makes the change conditional. If 'waiting' was read and the
    // sweep has since written 'recording', no row matches, and the next round sees 'recording' and
    // stops the capture too.
    if (db.Execute("UPDATE recording_schedules SET state='cancelled' WHERE id=@p0 AND state=@p1", {id, state},
                   stop) > 0)
      return Answer(true, "cancelled");
    // The sweep moved the row between the read and the update: decide again on what it holds now.
    row = db.QuerySingle("SELECT * FROM recording_schedules WHERE id=@p0", {id}, stop);
    // The row can be deleted between the rounds; the loop relies on it being present.
    if (!row) return JsonResults::Coded(404, "recording.schedule.not_found");
  }
  // Reached when all four updates missed; nothing was cancelled, and the state last read is
  // reported.
  return Answer(false, LibraryRows::Text(*row, "state"));
}

}  // namespace morvanta::api::library
