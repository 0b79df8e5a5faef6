#include "live/remux_clock.h"

#include <condition_variable>
#include <mutex>

#include "host/cancellation.h"

namespace morvanta::live {

void IRemuxClock::Wait(std::chrono::milliseconds duration, std::stop_token stop) const {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, stop, duration, [] { return false; });
  host::ThrowIfStopped(stop);
}

ElapsedFunction RemuxClock::StartBudget() const {
  const auto started = std::chrono::steady_clock::now();
  return [started] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  };
}

}  // namespace morvanta::live
