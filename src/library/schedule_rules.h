#pragma once
// The window rules of scheduled recordings.
#include <cstdint>
#include <optional>
#include <string_view>

namespace morvanta::library {

class ScheduleRules {
 public:
  static constexpr int64_t kLongestWindow = 21'600;   // 6 h
  static constexpr int64_t kFarthestAhead = 1'209'600;  // 14 days
  // A running schedule is finished this long after its end; its planned length includes it.
  static constexpr int64_t kTailSeconds = 120;

  // Why a new schedule is refused, checked in this order: "recording.schedule.ends_before_start",
  // "recording.schedule.already_over", "recording.schedule.too_long" (over 6 h),
  // "recording.schedule.too_far_ahead" (over 14 days ahead); none when accepted. Times in Unix seconds.
  static std::optional<std::string_view> Refuse(int64_t starts_at, int64_t ends_at, int64_t now);
  // (ends_at − the later of starts_at and now, floored at 0, + 120 s) in ms.
  static int64_t PlannedLengthMs(int64_t starts_at, int64_t ends_at, int64_t now);
};

}  // namespace morvanta::library
