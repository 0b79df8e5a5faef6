#pragma once
// Ticks every period on an IClock, counted from construction. A tick that passed while the
// owner was busy is taken at once; further missed ticks are not queued.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>

#include "host/clock.h"

namespace morvanta::host {

class PeriodicTimer {
 public:
  PeriodicTimer(IClock& clock, std::chrono::milliseconds period)
      : clock_(clock), period_(period), next_(clock.Now() + period) {}

  // Returns true at the next tick, false when `stop` fired first.
  bool WaitForNextTick(std::stop_token stop);

 private:
  IClock& clock_;
  std::chrono::milliseconds period_;
  std::chrono::system_clock::time_point next_;
};

// Runs one pass of a periodic loop. True when the loop goes on: after the pass, or after a
// failure, which is printed as `failure_line` followed by its message. False when the loop ends:
// the pass was cancelled, or it failed once `stop` had fired.
bool RunPass(std::stop_token stop, std::string_view failure_line, const std::function<void()>& pass);

}  // namespace morvanta::host
