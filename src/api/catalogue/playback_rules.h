#pragma once
// When an episode counts as watched to the end, and where a series resumes. Pure functions.
#include <cstdint>
#include <optional>
#include <string_view>

namespace morvanta::api::catalogue {

class PlaybackRules {
 public:
  // True when `completed`; otherwise when duration > 0 and position × 100 ≥ duration × 95
  // (64-bit products: exactly 95 % counts).
  static bool IsFinished(std::int64_t position_ms, std::int64_t duration_ms, bool completed);

  // The watch history's duration when above 0, else the episode's when above 0, else 0.
  static std::int64_t EffectiveDurationMs(std::optional<std::int64_t> watched_ms, std::optional<std::int64_t> episode_ms);

  // "first" without history; "continue" when not finished; "next" when a later episode is
  // stored, else "finished".
  static std::string_view ResumeReason(bool history_found, bool finished, bool next_found);

  // The position for "continue" when above 0; 0 for every other reason.
  static std::int64_t ResumePositionMs(std::string_view reason, std::int64_t position_ms);
};

}  // namespace morvanta::api::catalogue
