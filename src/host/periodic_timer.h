#pragma once
// Ticks every period on an IClock, counted from construction. A tick that passed while the
// owner was busy is taken at once; further missed ticks are not queued.
#include <chrono>
#include <stop_token>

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

}  // namespace morvanta::host
