#pragma once
// Slows down PIN guessing. Misses are counted on one counter per profile, whichever route checks
// its PIN: a check against every adult PIN at once counts on each of those profiles' counters.
// After 5 misses in a row a counter is held off for 30 s, doubling with each further miss up to
// 15 min; a right PIN clears it. While a counter is held off its PIN is not checked at all (no
// PBKDF2 runs): the caller answers as for a wrong PIN and says how long to wait.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/clock.h"

namespace morvanta::api::profiles {

class PinAttempts {
 public:
  static constexpr int kFreeMisses = 5;
  static constexpr std::chrono::seconds kFirstHold{30};
  static constexpr std::chrono::seconds kLongestHold{15 * 60};

  explicit PinAttempts(const host::IClock& clock) : clock_(clock) {}

  // The counter of one profile's PIN.
  static std::string ProfileKey(std::int64_t profile_id) { return "profile:" + std::to_string(profile_id); }

  struct Outcome {
    bool matched = false;
    std::int64_t retry_after = 0;  // seconds the counter is now held off; 0 when it is not
  };
  // Runs `check` unless `key` is held off, and counts what it gave.
  Outcome Check(const std::string& key, const std::function<bool()>& check);

  // One PIN checked against the PINs of several profiles at once: `check(i)` tests it against the
  // PIN counted under `keys[i]`, and only keys not held off are tested, in order. The first match
  // clears its own counter; a miss counts on every key tested. With every key held off nothing is
  // checked. `retry_after` is 0 after a match or while some counter is free, else the seconds
  // until the first of them is free again.
  Outcome CheckAny(const std::vector<std::string>& keys, const std::function<bool(std::size_t)>& check);

  // Seconds `key` is still held off; 0 when a check may run.
  std::int64_t SecondsLeft(const std::string& key) const;

 private:
  struct Counter {
    int misses = 0;
    std::chrono::system_clock::time_point held_until{};
  };
  std::int64_t SecondsLeftLocked(const std::string& key) const;
  void MissLocked(const std::string& key);

  const host::IClock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Counter> counters_;
};

}  // namespace morvanta::api::profiles
