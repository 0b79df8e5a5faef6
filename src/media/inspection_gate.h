#pragma once
// The deadline-and-cancellation guard of one inspection or frame grab. libav's interrupt
// callback (Fire) reads a small block at a fixed address from whatever thread it runs on; the
// caller's cancellation sets a flag in it. The gate must outlive the libav context using it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

namespace morvanta::media {

class InspectionGate {
 public:
  using Interrupt = int (*)(void*);

  // Deadline = now + `budget` on the monotonic clock (now when the budget is 0 or negative).
  // Cancellation of `cancel` stops the gate; it stops at once when `cancel` has already fired.
  InspectionGate(std::chrono::milliseconds budget, std::stop_token cancel);
  InspectionGate(const InspectionGate&) = delete;
  InspectionGate& operator=(const InspectionGate&) = delete;
  ~InspectionGate() { Dispose(); }

  // The interrupt function and the block's address to hand to libav.
  std::pair<Interrupt, void*> Callback() const { return {&InspectionGate::Fire, block_.get()}; }
  // True once the caller cancelled or the deadline passed; false after Dispose.
  bool Stopped() const;
  // True once the caller's cancellation fired.
  bool Cancelled() const;
  // libav's interrupt callback: 1 once stopped or past the deadline, else 0; 0 for a null block.
  static int Fire(void* block);
  // Unregisters from the cancellation (waiting for a callback running on another thread) and
  // frees the block, once.
  void Dispose();

 private:
  struct Block {
    std::atomic<int64_t> deadline_ms{0};
    std::atomic<int32_t> stopped{0};
  };
  struct MarkStopped {
    Block* block;
    void operator()() const { block->stopped.store(1, std::memory_order_release); }
  };
  static int64_t NowMs();

  std::unique_ptr<Block> block_;
  std::optional<std::stop_callback<MarkStopped>> registration_;
};

}  // namespace morvanta::media
