#include "live/remux_clock.h"

namespace morvanta::live {

ElapsedFunction RemuxClock::StartBudget() const {
  const auto started = std::chrono::steady_clock::now();
  return [started] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  };
}

}  // namespace morvanta::live
