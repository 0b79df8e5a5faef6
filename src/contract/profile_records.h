#pragma once
// Records of the profile, PIN, parental, watchlist, history, rating, recording-schedule and
// image-cache routes. Members are the JSON names, in writing order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contract/json_record.h"

namespace morvanta::contract {

struct ProfileCreate {
  std::optional<std::string> name;
  std::optional<std::string> avatar_color;
  std::optional<std::string> pin;
  std::optional<std::string> language;
  bool operator==(const ProfileCreate&) const = default;
};
MORVANTA_RECORD(ProfileCreate, name, avatar_color, pin, language)

struct ProfileUpdate {
  std::optional<std::string> name;
  std::optional<std::string> avatar_color;
  std::optional<std::string> language;
  bool operator==(const ProfileUpdate&) const = default;
};
MORVANTA_RECORD(ProfileUpdate, name, avatar_color, language)

struct ProfileActivate {
  std::optional<std::string> pin;
  bool operator==(const ProfileActivate&) const = default;
};
MORVANTA_RECORD(ProfileActivate, pin)

struct VerifyPinRequest {
  std::optional<std::string> pin;
  bool operator==(const VerifyPinRequest&) const = default;
};
MORVANTA_RECORD(VerifyPinRequest, pin)

struct PinVerification {
  bool valid = false;
  bool operator==(const PinVerification&) const = default;
};
MORVANTA_RECORD(PinVerification, valid)

struct PinChange {
  std::optional<std::string> current_pin;
  std::optional<std::string> new_pin;
  bool operator==(const PinChange&) const = default;
};
MORVANTA_RECORD(PinChange, current_pin, new_pin)

struct ParentalSettings {
  std::optional<std::string> kind;
  std::optional<std::int32_t> age_limit;
  std::optional<std::string> pin;
  bool operator==(const ParentalSettings&) const = default;
};
MORVANTA_RECORD(ParentalSettings, kind, age_limit, pin)

// `cat_ids`: an array of strings whose elements may be null, or null.
struct LockedCategories {
  std::optional<std::int64_t> server_id;
  std::optional<std::string> type;
  std::optional<std::vector<std::optional<std::string>>> cat_ids;
  bool operator==(const LockedCategories&) const = default;
};
MORVANTA_RECORD(LockedCategories, server_id, type, cat_ids)

struct WatchlistEntry {
  std::optional<std::string> content_type;
  std::optional<std::int64_t> content_id;
  std::optional<std::int64_t> server_id;
  bool operator==(const WatchlistEntry&) const = default;
};
MORVANTA_RECORD(WatchlistEntry, content_type, content_id, server_id)

// A playback position report. `position` and `duration` are computed from the milliseconds on
// every read; they are written after `completed` and never read from a body.
struct ProgressBody {
  std::int64_t profile_id = 0;
  std::optional<std::string> content_type;
  std::int64_t content_id = 0;
  std::int64_t server_id = 0;
  double position_ms = 0;
  std::optional<double> duration_ms;
  std::optional<bool> completed;

  // Whole(position_ms).
  std::int64_t position() const { return Whole(position_ms); }
  // Whole(duration_ms) when it has a value, else none.
  std::optional<std::int64_t> duration() const {
    if (!duration_ms) return std::nullopt;
    return Whole(*duration_ms);
  }
  // 0 for values that are not finite or not above 0; otherwise `x` truncated toward zero,
  // saturating at the largest 64-bit value.
  static std::int64_t Whole(double x);

  bool operator==(const ProgressBody&) const = default;
};
MORVANTA_RECORD(ProgressBody, profile_id, content_type, content_id, server_id, position_ms, duration_ms, completed)
MORVANTA_RECORD_COMPUTED(ProgressBody, position, duration)

struct RatingBody {
  std::optional<std::int64_t> profile_id;
  std::optional<std::string> content_type;
  std::optional<std::int64_t> content_id;
  std::optional<std::int64_t> server_id;
  std::optional<std::int32_t> score;
  bool operator==(const RatingBody&) const = default;
};
MORVANTA_RECORD(RatingBody, profile_id, content_type, content_id, server_id, score)

// The route reads every absent number as 0.
struct ScheduleBody {
  std::optional<std::int64_t> server_id;
  std::optional<std::int64_t> content_id;
  std::optional<std::string> content_type;
  std::optional<std::string> title;
  std::optional<std::int64_t> starts_at;
  std::optional<std::int64_t> ends_at;
  bool operator==(const ScheduleBody&) const = default;
};
MORVANTA_RECORD(ScheduleBody, server_id, content_id, content_type, title, starts_at, ends_at)

struct ImageCacheStats {
  std::int32_t file_count = 0;
  std::int64_t total_bytes = 0;
  std::int64_t cap_bytes = 0;
  bool operator==(const ImageCacheStats&) const = default;
};
MORVANTA_RECORD(ImageCacheStats, file_count, total_bytes, cap_bytes)

}  // namespace morvanta::contract
