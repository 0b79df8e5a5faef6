/*
 * Decides whether a PIN test may run and counts its result, in counters that live only as long as
 * this object. CheckAny does the work and Check is its one-key case: it picks the keys not held
 * off, runs the callback on them, then clears or raises their counters. The mutex is released
 * while a callback runs, so a slow hash does not block SecondsLeft. Methods ending in Locked need
 * the caller to hold that mutex, which must not be locked twice.
 */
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

void PinAttempts::MissLocked(const std::string& key) {
  // The count outlives a hold, so the first miss after a 30 s hold brings 60 s at once.
  Counter& counter = counters_[key];
  ++counter.misses;
  if (counter.misses >= kFreeMisses) {
    // Miss 5 holds for 30 s and miss 9 for 480 s; miss 10 would give 960 s and is cut to 900 s.
    // The limit of 10 doublings keeps the shift from overflowing.
    const int doublings = std::min(counter.misses - kFreeMisses, 10);
    const auto hold = std::min<std::chrono::seconds>(kFirstHold * (1 << doublings), kLongestHold);
    counter.held_until = clock_.Now() + hold;
  }
}

PinAttempts::Outcome PinAttempts::Check(const std::string& key, const std::function<bool()>& check) {
  return CheckAny({key}, [&check](std::size_t) { return check(); });
}

PinAttempts::Outcome PinAttempts::CheckAny(const std::vector<std::string>& keys,
                                           const std::function<bool(std::size_t)>& check) {
  std::vector<std::size_t> free;
  std::int64_t soonest = 0;
  {
    const std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::int64_t left = SecondsLeftLocked(keys[i]);
      if (left == 0) {
        free.push_back(i);
      } else if (soonest == 0 || left < soonest) {
        soonest = left;
      }
    }
  }
  if (free.empty()) return {false, soonest};
  for (const std::size_t i : free) {
    if (!check(i)) continue;
    const std::lock_guard lock(mutex_);
    counters_.erase(keys[i]);
    return {true, 0};
  }
  const std::lock_guard lock(mutex_);
  std::int64_t retry_after = 0;
  for (std::size_t n = 0; n < keys.size(); ++n) {
    if (std::find(free.begin(), free.end(), n) != free.end()) MissLocked(keys[n]);
  }
  for (std::size_t n = 0; n < keys.size(); ++n) {
    const std::int64_t left = SecondsLeftLocked(keys[n]);
    if (left == 0) return {false, 0};
    if (retry_after == 0 || left < retry_after) retry_after = left;
  }
  return {false, retry_after};
}

}  // namespace morvanta::api::profiles
