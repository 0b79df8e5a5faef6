/*
 * Passes a flag from one holder to the next under a mutex; destroying the holder clears it and
 * wakes the waiters.
 */
#include "host/exclusive_turn.h"

#include <utility>

#include "host/cancellation.h"

namespace morvanta::host {

ExclusiveTurn::Held::~Held() {
  // A moved-from Held has no turn to give back.
  if (turn_ == nullptr) return;
  {
    std::lock_guard lock(turn_->mutex_);
    turn_->taken_ = false;
  }
  turn_->free_.notify_all();
}

ExclusiveTurn::Held ExclusiveTurn::Take(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!free_.wait(lock, stop, [this] { return !taken_; })) throw OperationCancelled();
  taken_ = true;
  return Held(*this);
}

}  // namespace morvanta::host
