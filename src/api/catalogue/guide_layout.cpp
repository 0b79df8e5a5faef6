/*
 * Turns times in seconds into the numbers a guide grid draws: progress, window start, and left
 * edge and width in percent. Progress stays in integers throughout, while positions are clamped as
 * integers and only then divided as doubles. No state is kept, so calls may come in any order.
 */
#include "api/catalogue/guide_layout.h"

#include <algorithm>
#include <cfenv>
#include <cmath>

namespace morvanta::api::catalogue {

std::int32_t EpgProgress::Percent(std::int64_t start, std::int64_t end, std::int64_t now) {
  // Besides giving the 0, this guarantees end > start below, so the division never meets a zero
  // span.
  if (end <= start || now <= start) return 0;
  if (now >= end) return 100;
  // Both differences are positive here and now − start < end − start; computed so that spans
  // near the 64-bit range cannot overflow.
  const auto done = static_cast<unsigned __int128>(static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(start));
  const auto span = static_cast<unsigned __int128>(static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start));
  // From 100 to 400, a time of 250 gives 150 × 100 ÷ 300 = 50, and 199 gives 33.
  return static_cast<std::int32_t>(done * 100 / span);
}

std::int64_t GuideLayout::WindowStart(std::int64_t now, std::optional<std::int64_t> start) {
  if (start && *start > 0) return *start;
  // C++ remainders take the sign of `now`, hence the second step: for -100 they give -100, then
  // 1700, and the result is -1800.
  return now - (((now % kAlignSeconds) + kAlignSeconds) % kAlignSeconds);
}

double GuideLayout::Round4(double value) {
  // Doubles this large have no decimal places left to round.
  if (!std::isfinite(value) || std::fabs(value) >= 1e16) return value;
  return std::nearbyint(value * 10000.0) / 10000.0;
}

std::pair<double, double> GuideLayout::Slot(std::int64_t start, std::int64_t end, std::int64_t window_start,
                                            std::int64_t window_end) {
  const double span = static_cast<double>(window_end) - static_cast<double>(window_start);
  // Also protects the clamps below, which require the window's start not to lie after its end.
  if (span <= 0) return {0.0, 0.0};
  const std::int64_t cs = std::clamp(start, window_start, window_end);
  const std::int64_t ce = std::clamp(end, window_start, window_end);
  const double offset = static_cast<double>(cs - window_start) / span * 100.0;
  // An inverted programme gets width 0 instead of a negative one.
  const double width = static_cast<double>(std::max<std::int64_t>(ce - cs, 0)) / span * 100.0;
  return {Round4(offset), Round4(width)};
}

}  // namespace morvanta::api::catalogue
