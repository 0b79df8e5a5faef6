#pragma once
// The "/api/history" group: progress reports, the continue-watching and recently-watched lists
// (completed with name, poster and category from the catalogue), resume points, and forgetting
// one item or a profile's whole history.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "contract/profile_records.h"
#include "data/database.h"
#include "host/clock.h"
#include "host/http_message.h"

namespace morvanta::api::profiles {

class HistoryEndpoints {
 public:
  // Stores the position, time and completion of one item; keeps a known duration when the report
  // has none. 400 "playback.unsupported_content" for a type other than "movie", "episode", "live";
  // 404 "channel.profile_missing" for an unknown profile.
  static host::Reply SaveProgress(const data::Database& db, const host::IClock& clock, contract::ProgressBody body,
                                  std::stop_token stop);
  // Unfinished films and episodes with a position, newest first (20 unless `limit` is above 0).
  static host::Reply ContinueWatching(const data::Database& db, std::int64_t profile_id, std::optional<std::int32_t> limit,
                                      std::stop_token stop);
  // Everything watched, one row per series, newest first (100 unless `limit` is above 0).
  static host::Reply RecentlyWatched(const data::Database& db, std::int64_t profile_id, std::optional<std::int32_t> limit,
                                     std::stop_token stop);
  // {"position_ms", "duration_ms"} of one item; {0, 0} when it was never reported.
  static host::Reply ResumePosition(const data::Database& db, std::int64_t profile_id, std::string content_type,
                                    std::int64_t content_id, std::int64_t server_id, std::stop_token stop);
  // {"ok": true, "removed": n}: the item under every provider account.
  static host::Reply ForgetOne(const data::Database& db, std::int64_t profile_id, std::string content_type,
                               std::int64_t content_id, std::stop_token stop);
  static host::Reply ForgetAll(const data::Database& db, std::int64_t profile_id, std::stop_token stop);
};

}  // namespace morvanta::api::profiles
