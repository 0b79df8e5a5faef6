/*
 * Keeps the earliest and latest time stamp seen in two atomics and derives the elapsed time and
 * the length-limit test from them.
 */
#include "media/recording_clock.h"

namespace morvanta::media {

void RecordingClock::Observe(int64_t t) {
  if (t == kUnknown) return;
  const int64_t first = first_.load(std::memory_order_relaxed);
  // Load and store are separate steps, so this relies on a single observing thread; the first
  // stamp sets both ends, a span of 0.
  if (first == kUnknown || t < first) first_.store(t, std::memory_order_release);
  const int64_t last = last_.load(std::memory_order_relaxed);
  if (last == kUnknown || t > last) last_.store(t, std::memory_order_release);
}

int64_t RecordingClock::ElapsedMicroseconds() const {
  const int64_t first = First();
  const int64_t last = Last();
  if (first == kUnknown || last == kUnknown) return 0;
  return last - first;
}

bool RecordingClock::Reached(std::chrono::milliseconds max) const {
  if (max.count() <= 0) return false;
  return ElapsedMicroseconds() >= max.count() * 1000;
}

}  // namespace morvanta::media
