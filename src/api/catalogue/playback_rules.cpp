/*
 * The results can chain: a duration feeds the finished test, whose answer helps pick the reason,
 * which decides the resume position.
 */
#include "api/catalogue/playback_rules.h"

namespace morvanta::api::catalogue {

// For a duration of 1000, position 950 gives 95000 >= 95000 and is finished; 949 gives 94900 and
// is not.
bool PlaybackRules::IsFinished(std::int64_t position_ms, std::int64_t duration_ms, bool completed) {
  if (completed) return true;
  // Without this, position 0 of duration 0 would pass as 0 >= 0.
  if (duration_ms <= 0) return false;
  // Positions come from players: the products are taken in 128 bits so that no value overflows.
  return static_cast<__int128>(position_ms) * 100 >= static_cast<__int128>(duration_ms) * 95;
}

// A result of 0 leaves IsFinished to the completed flag alone.
std::int64_t PlaybackRules::EffectiveDurationMs(std::optional<std::int64_t> watched_ms,
                                                std::optional<std::int64_t> episode_ms) {
  if (watched_ms && *watched_ms > 0) return *watched_ms;
  if (episode_ms && *episode_ms > 0) return *episode_ms;
  return 0;
}

std::string_view PlaybackRules::ResumeReason(bool history_found, bool finished, bool next_found) {
  if (!history_found) return "first";
  if (!finished) return "continue";
  return next_found ? "next" : "finished";
}

std::int64_t PlaybackRules::ResumePositionMs(std::string_view reason, std::int64_t position_ms) {
  return reason == "continue" && position_ms > 0 ? position_ms : 0;
}

}  // namespace morvanta::api::catalogue
