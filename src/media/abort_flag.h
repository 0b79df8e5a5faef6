#pragma once
// The stop signal a run hands to libav: one 32-bit integer at a fixed address that the interrupt
// callback reads from whatever thread libav is blocked in. Raise may be called from any thread.
#include <atomic>
#include <cstdint>
#include <memory>

namespace morvanta::media {

class AbortFlag {
 public:
  AbortFlag() : value_(std::make_unique<std::atomic<int32_t>>(0)) {}
  // Stores 1; nothing after Dispose.
  void Raise() {
    if (value_) value_->store(1, std::memory_order_release);
  }
  bool Raised() const { return value_ && value_->load(std::memory_order_acquire) != 0; }
  // The integer libav's interrupt callback reads; null after Dispose.
  std::atomic<int32_t>* Address() const { return value_.get(); }
  // Frees the integer once. Only after the libav context that reads it has been closed.
  void Dispose() { value_.reset(); }

 private:
  std::unique_ptr<std::atomic<int32_t>> value_;
};

}  // namespace morvanta::media
