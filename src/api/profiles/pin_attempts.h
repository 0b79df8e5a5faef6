#pragma once
// Slows down PIN guessing. Misses are counted per profile, and every check against the adult
// PINs shares one counter. After 5 misses in a row a counter is held off for 30 s, doubling with
// each further miss up to 15 min; a right PIN clears it. While a counter is held off no PIN is
// checked at all (no PBKDF2 runs): the caller answers as for a wrong PIN and says how long to wait.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "host/clock.h"

namespace morvanta::api::profiles {

class PinAttempts {
 public:
  static constexpr int kFreeMisses = 5;
  static constexpr std::chrono::seconds kFirstHold{30};
  static constexpr std::chrono::seconds kLongestHold{15 * 60};

  explicit PinAttempts(const host::IClock& clock) : clock_(clock) {}

  // The counter of one profile's own PIN, and the one of the adult PINs.
  static std::string ProfileKey(std::int64_t profile_id) { return "profile:" + std::to_string(profile_id); }
  static std::string AdultKey() { return "adult"; }

  struct Outcome {
    bool matched = false;
    std::int64_t retry_after = 0;  // seconds the counter is now held off; 0 when it is not
  };
  // Runs `check` unless `key` is held off, and counts what it gave.
  Outcome Check(const std::string& key, const std::function<bool()>& check);

  // Seconds `key` is still held off; 0 when a check may run.
  std::int64_t SecondsLeft(const std::string& key) const;

 private:
  struct Counter {
    int misses = 0;
    std::chrono::system_clock::time_point held_until{};
  };
  std::int64_t SecondsLeftLocked(const std::string& key) const;

  const host::IClock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Counter> counters_;
};

}  // namespace morvanta::api::profiles
