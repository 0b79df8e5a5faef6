#pragma once
// The span a recording has covered on its continuous timeline, in microseconds. Written by the
// run's thread, read from any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace morvanta::media {

class RecordingClock {
 public:
  // libav's "no time stamp" value.
  static constexpr int64_t kUnknown = std::numeric_limits<int64_t>::min();

  // Widens the span to take in `t` (µs); an unknown `t` is ignored.
  void Observe(int64_t t);
  // Last − First; 0 while nothing was observed.
  int64_t ElapsedMicroseconds() const;
  // The span has reached `max` (whole milliseconds); never for zero or negative `max`.
  bool Reached(std::chrono::milliseconds max) const;

  int64_t First() const { return first_.load(std::memory_order_acquire); }
  int64_t Last() const { return last_.load(std::memory_order_acquire); }

 private:
  std::atomic<int64_t> first_{kUnknown};
  std::atomic<int64_t> last_{kUnknown};
};

}  // namespace morvanta::media
