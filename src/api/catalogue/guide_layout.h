#pragma once
// Guide arithmetic shared by the guide routes: how far a programme has run, where the guide
// window starts, and where a programme sits inside the window. Pure functions.
#include <cstdint>
#include <optional>
#include <utility>

namespace morvanta::api::catalogue {

class EpgProgress {
 public:
  // 0 for an empty or inverted span and up to its start; 100 from its end; otherwise
  // (now − start) × 100 ÷ (end − start) in 64-bit integers, truncated.
  static std::int32_t Percent(std::int64_t start, std::int64_t end, std::int64_t now);
};

class GuideLayout {
 public:
  static constexpr std::int64_t kAlignSeconds = 1800;

  // `start` when present and above 0; otherwise `now` floored to a multiple of 1800 s (a floor
  // for negative times too).
  static std::int64_t WindowStart(std::int64_t now, std::optional<std::int64_t> start);

  // The programme [start, end] placed in the window [window_start, window_end]: its left edge and
  // visible width in percent of the window, each rounded to 4 places (ties to even); (0, 0) for
  // an empty window.
  static std::pair<double, double> Slot(std::int64_t start, std::int64_t end, std::int64_t window_start,
                                        std::int64_t window_end);

  // `value` rounded to 4 decimal places, ties to even; magnitudes of 1e16 and more unchanged.
  static double Round4(double value);
};

}  // namespace morvanta::api::catalogue
