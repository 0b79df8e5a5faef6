/*
 * Sleeps on real time, or on hand-moved time where sleepers wait on a condition that Advance
 * signals under the mutex guarding the time and the sleeper count.
 */
#include "host/clock.h"

namespace morvanta::host {

bool SystemClock::SleepFor(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // The predicate never holds, so only the timeout or a stop ends the wait; the stop check tells
  // them apart.
  return !cv.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

std::chrono::system_clock::time_point ManualClock::Now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

bool ManualClock::SleepFor(std::chrono::milliseconds duration, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const auto deadline = now_ + duration;
  ++sleepers_;
  changed_.notify_all();
  // After a stop this still gives true if the deadline was reached.
  const bool reached = changed_.wait(lock, stop, [&] { return now_ >= deadline; });
  --sleepers_;
  changed_.notify_all();
  return reached;
}

void ManualClock::Advance(std::chrono::milliseconds by) {
  std::lock_guard lock(mutex_);
  now_ += by;
  changed_.notify_all();
}

int ManualClock::Sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

}  // namespace morvanta::host
