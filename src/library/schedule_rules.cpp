/*
 * Decides whether a recording window is acceptable and how long its capture should run, from the
 * given times alone.
 */
#include "library/schedule_rules.h"

#include <algorithm>

namespace morvanta::library {

std::optional<std::string_view> ScheduleRules::Refuse(int64_t starts_at, int64_t ends_at, int64_t now) {
  if (starts_at >= ends_at) return "recording.schedule.ends_before_start";
  if (now >= ends_at) return "recording.schedule.already_over";
  if (ends_at - starts_at > kLongestWindow) return "recording.schedule.too_long";
  if (starts_at - now > kFarthestAhead) return "recording.schedule.too_far_ahead";
  return std::nullopt;
}

int64_t ScheduleRules::PlannedLengthMs(int64_t starts_at, int64_t ends_at, int64_t now) {
  // Starting at 1,300 in a window from 1,000 to 1,600 leaves 300 s, so the result is 420,000 ms.
  const int64_t remaining = ends_at - std::max(starts_at, now);
  return (std::max<int64_t>(0, remaining) + kTailSeconds) * 1000;
}

}  // namespace morvanta::library
