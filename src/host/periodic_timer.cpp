/*
 * Waits for deadlines that lie a whole number of periods apart, and turns the outcome of one pass
 * into whether its loop goes on.
 */
#include "host/periodic_timer.h"

#include <exception>
#include <string>

#include "host/cancellation.h"
#include "host/log.h"

namespace morvanta::host {

bool PeriodicTimer::WaitForNextTick(std::stop_token stop) {
  for (;;) {
    if (stop.stop_requested()) return false;
    const auto now = clock_.Now();
    if (now >= next_) {
      const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(now - next_);
      // Jumps over every missed period at once and keeps the rhythm: with a 1000 ms period, taken
      // 2500 ms late, next_ moves 3000 ms and lands 500 ms ahead. period_ must not be zero.
      next_ += period_ * (late / period_ + 1);
      return true;
    }
    // Rounded up, since a remainder under 1 ms would otherwise become a zero-length sleep and the
    // loop would spin.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_ - now);
    if (!clock_.SleepFor(left, stop)) return false;
  }
}

bool RunPass(std::stop_token stop, std::string_view failure_line, const std::function<void()>& pass) {
  try {
    pass();
    return true;
  } catch (const OperationCancelled&) {
    return false;
  } catch (const std::exception& e) {
    if (stop.stop_requested()) return false;
    LogLine(std::string(failure_line) + e.what());
    return true;
  }
}

}  // namespace morvanta::host
