#pragma once
// Reads a sequence on a thread of its own, a few batches ahead of its consumer, so that reading
// (parsing) and storing overlap. Memory stays at a few batches whatever the sequence's length. A
// failure of the reader reaches the consumer in order, after the items read before it. Items are
// handed over one at a time by swapping or a whole batch at a time in place; either way batches go
// back to the reader to be filled again, so an item type that holds strings keeps their capacity.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace morvanta::providers {

template <typename Item>
class ReadAhead {
 public:
  // `read(Item& next)` fills `next` with the next item and says true, or says false at the end.
  // It is called on the reader thread only (and may be move-only).
  template <typename Read>
  explicit ReadAhead(Read read, std::size_t batch_size = 512, std::size_t batches_ahead = 4)
      : batch_size_(batch_size),
        batches_ahead_(batches_ahead),
        reader_([this, read = std::move(read)]() mutable { Produce(read); }) {}

  ~ReadAhead() {
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
    }
    changed_.notify_all();
  }

  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next item in order; false at the end. Rethrows the reader's failure.
  bool Next(Item& next) {
    if (position_ == current_.size() && !Refill()) return false;
    std::swap(next, current_[position_++]);
    return true;
  }

  // The items not yet handed out of the current batch, else the next batch, in order; empty at
  // the end. They stay the consumer's (to read or move from) until the next call of Next or
  // NextBatch. Rethrows the reader's failure.
  std::span<Item> NextBatch() {
    if (position_ == current_.size() && !Refill()) return {};
    const std::span<Item> rest(current_.data() + position_, current_.size() - position_);
    position_ = current_.size();
    return rest;
  }

 private:
  // Waits for the next batch and makes it the current one, giving the finished one back to the
  // reader; false at the end.
  bool Refill() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !ready_.empty() || done_; });
    if (ready_.empty()) {
      if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
      return false;
    }
    spare_.push_back(std::move(current_));
    current_ = std::move(ready_.front());
    ready_.pop_front();
    position_ = 0;
    lock.unlock();
    changed_.notify_all();
    return true;
  }

  template <typename Read>
  void Produce(Read& read) {
    std::exception_ptr failure;
    try {
      std::vector<Item> batch;
      for (bool more = true; more;) {
        batch.resize(batch_size_);
        std::size_t filled = 0;
        try {
          while (filled < batch_size_ && (more = read(batch[filled]))) ++filled;
        } catch (...) {
          // The items read before the failure still go out, ahead of it.
          failure = std::current_exception();
          more = false;
        }
        batch.resize(filled);
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return ready_.size() < batches_ahead_ || abandoned_; });
        if (abandoned_) return;
        if (!batch.empty()) ready_.push_back(std::move(batch));
        batch = spare_.empty() ? std::vector<Item>() : std::move(spare_.back());
        if (!spare_.empty()) spare_.pop_back();
        lock.unlock();
        changed_.notify_all();
      }
    } catch (...) {
      failure = std::current_exception();
    }
    {
      // Moved, not copied: the reader keeps no share of the failure, which then ends on the
      // consumer's thread once handled there (the standard library counts the shares with atomics
      // the thread checker cannot see, so an end on the reader's thread would look like a race).
      std::lock_guard lock(mutex_);
      failure_ = std::move(failure);
      done_ = true;
    }
    changed_.notify_all();
  }

  const std::size_t batch_size_;
  const std::size_t batches_ahead_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<Item>> ready_;
  std::vector<std::vector<Item>> spare_;
  bool done_ = false;
  bool abandoned_ = false;
  std::exception_ptr failure_;
  // Consumer side only.
  std::vector<Item> current_;
  std::size_t position_ = 0;
  // Last, so that it starts after everything above exists and is joined before it goes.
  std::jthread reader_;
};

}  // namespace morvanta::providers
