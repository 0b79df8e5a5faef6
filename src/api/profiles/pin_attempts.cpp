#include "api/profiles/pin_attempts.h"

#include <algorithm>

namespace morvanta::api::profiles {

std::int64_t PinAttempts::SecondsLeftLocked(const std::string& key) const {
  const auto it = counters_.find(key);
  if (it == counters_.end()) return 0;
  const auto left = it->second.held_until - clock_.Now();
  if (left <= std::chrono::system_clock::duration::zero()) return 0;
  // Whole seconds, rounded up, so a client that waits them out is never early.
  return std::chrono::ceil<std::chrono::seconds>(left).count();
}

std::int64_t PinAttempts::SecondsLeft(const std::string& key) const {
  const std::lock_guard lock(mutex_);
  return SecondsLeftLocked(key);
}

PinAttempts::Outcome PinAttempts::Check(const std::string& key, const std::function<bool()>& check) {
  {
    const std::lock_guard lock(mutex_);
    if (const std::int64_t left = SecondsLeftLocked(key); left > 0) return {false, left};
  }
  const bool matched = check();
  const std::lock_guard lock(mutex_);
  if (matched) {
    counters_.erase(key);
    return {true, 0};
  }
  Counter& counter = counters_[key];
  ++counter.misses;
  if (counter.misses >= kFreeMisses) {
    const int doublings = std::min(counter.misses - kFreeMisses, 10);
    const auto hold = std::min<std::chrono::seconds>(kFirstHold * (1 << doublings), kLongestHold);
    counter.held_until = clock_.Now() + hold;
  }
  return {false, SecondsLeftLocked(key)};
}

}  // namespace morvanta::api::profiles
