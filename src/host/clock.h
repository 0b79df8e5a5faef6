#pragma once
// The clock that background loops read, so tests can drive time without sleeping.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace morvanta::host {

class IClock {
 public:
  virtual ~IClock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // Blocks until `duration` has passed on this clock or `stop` fires.
  // Returns false when it was stopped.
  virtual bool SleepFor(std::chrono::milliseconds duration, std::stop_token stop) = 0;

  int64_t UnixSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
};

// The platform's clock.
class SystemClock final : public IClock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
  bool SleepFor(std::chrono::milliseconds duration, std::stop_token stop) override;
};

// A clock for tests: time moves only when Advance is called; sleepers wake when their
// deadline has been reached.
class ManualClock final : public IClock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{} +
                                                                   std::chrono::seconds(1'700'000'000))
      : now_(start) {}
  std::chrono::system_clock::time_point Now() const override;
  bool SleepFor(std::chrono::milliseconds duration, std::stop_token stop) override;
  void Advance(std::chrono::milliseconds by);
  // Number of threads currently sleeping on this clock.
  int Sleepers() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::chrono::system_clock::time_point now_;
  int sleepers_ = 0;
};

}  // namespace morvanta::host
