/*
 * Keeps a deadline and a stop flag in one heap block, which libav polls through Fire while the
 * owner asks Stopped or Cancelled.
 */
#include "media/inspection_gate.h"

namespace morvanta::media {

InspectionGate::InspectionGate(std::chrono::milliseconds budget, std::stop_token cancel)
    : block_(std::make_unique<Block>()) {
  const int64_t now = NowMs();
  block_->deadline_ms.store(budget.count() > 0 ? now + budget.count() : now);
  // Registered last, because a token that has already fired runs MarkStopped inside this call and
  // needs the block in place.
  registration_.emplace(std::move(cancel), MarkStopped{block_.get()});
}

int64_t InspectionGate::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool InspectionGate::Stopped() const {
  if (!block_) return false;
  return block_->stopped.load(std::memory_order_acquire) != 0 || NowMs() >= block_->deadline_ms.load();
}

bool InspectionGate::Cancelled() const { return block_ && block_->stopped.load(std::memory_order_acquire) != 0; }

int InspectionGate::Fire(void* opaque) {
  if (opaque == nullptr) return 0;
  const auto* block = static_cast<const Block*>(opaque);
  if (block->stopped.load(std::memory_order_acquire) != 0) return 1;
  return NowMs() >= block->deadline_ms.load(std::memory_order_relaxed) ? 1 : 0;
}

void InspectionGate::Dispose() {
  // The order matters: MarkStopped writes to the block, so it must be unable to run before the
  // block is freed.
  registration_.reset();
  block_.reset();
}

}  // namespace morvanta::media
