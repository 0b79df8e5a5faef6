#pragma once
// One caller at a time through a stretch of work, where a caller waiting for its turn must leave as
// soon as its own stop token fires. The wait sleeps on a condition, so a stop is seen at once and no
// timed lock (which polls, and which the thread checker cannot follow) is needed.
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

namespace morvanta::host {

class ExclusiveTurn {
 public:
  // The turn, held until destroyed.
  class Held {
   public:
    explicit Held(ExclusiveTurn& turn) : turn_(&turn) {}
    Held(Held&& other) noexcept : turn_(std::exchange(other.turn_, nullptr)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    ExclusiveTurn* turn_;
  };

  // Waits until no one else holds the turn and takes it; throws OperationCancelled when `stop`
  // fires first. A turn that is free is taken even when `stop` has already fired.
  [[nodiscard]] Held Take(std::stop_token stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any free_;
  bool taken_ = false;
};

}  // namespace morvanta::host
