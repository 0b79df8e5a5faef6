#pragma once
// "/api/recordings/schedule": recordings of live channels planned ahead. The routes keep the rows
// of `recording_schedules`; the schedule sweep records them. Cancelling a schedule that records
// stops its capture first.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>

#include "contract/profile_records.h"
#include "contract/json_record.h"
#include "data/database.h"
#include "host/clock.h"
#include "host/http_message.h"
#include "library/recordings.h"

namespace morvanta::api::library {

class RecordingScheduleEndpoints {
 public:
  using Json = contract::Json;

  // Every schedule with "channel_name": recording ones first, then waiting ones, then the rest,
  // each group by its start.
  static host::Reply ListSchedules(const data::Database& db, std::stop_token stop);
  // Checks the kind, the window and the channel, refuses a second plan of the same channel and
  // start that still waits or records, and answers the stored row.
  static host::Reply CreateSchedule(const data::Database& db, const host::IClock& time,
                                    std::optional<contract::ScheduleBody> body, std::stop_token stop);
  // Moves a waiting or recording schedule to "cancelled" (stopping its capture first) by a
  // compare-and-set on the state it read; when the sweep moved the row meanwhile, reads it again
  // and decides on its new state, so a cancelled schedule never keeps a capture running.
  static host::Reply CancelSchedule(const data::Database& db, morvanta::library::IRecordings& recordings,
                                    std::int64_t id, std::stop_token stop);

  // The "args" of a window refusal: {"hours": 6}, {"days": 14}, else {}.
  static Json ScheduleArguments(std::string_view key);
};

}  // namespace morvanta::api::library
