#include "providers/epg_importer.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/cancellation.h"
#include "host/log.h"
#include "host/safe_url.h"
#include "providers/xmltv_reader.h"

namespace morvanta::providers {
namespace {

constexpr std::string_view kInsert =
    "INSERT OR REPLACE INTO epg_programmes\n  (channel_id, start_time, end_time, title, description, category)\n"
    "VALUES(@channel_id,@start_time,@end_time,@title,@description,@category)";

// Reads the guide on a thread of its own, a few batches ahead of the store, so that parsing and
// storing overlap. Memory stays at a few batches whatever the file's size. A failure of the reader
// reaches the consumer in order, after the programmes read before it.
class ReadAhead {
 public:
  static constexpr std::size_t kBatchSize = 512;
  static constexpr std::size_t kBatchesAhead = 4;

  explicit ReadAhead(EpgFile file)
      : reader_([this, file = std::move(file)]() mutable { Produce(std::move(file)); }) {}

  ~ReadAhead() {
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
    }
    changed_.notify_all();
  }

  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next programme in document order; false at the end. Rethrows the reader's failure.
  bool Next(EpgProgramme& next) {
    if (position_ == current_.size()) {
      current_.clear();
      position_ = 0;
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !ready_.empty() || done_; });
      if (ready_.empty()) {
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
        return false;
      }
      spare_.push_back(std::move(current_));
      current_ = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      changed_.notify_all();
    }
    std::swap(next, current_[position_++]);
    return true;
  }

 private:
  void Produce(EpgFile file) {
    try {
      EpgParser parser(std::move(file));
      std::vector<EpgProgramme> batch;
      for (bool more = true; more;) {
        batch.resize(kBatchSize);
        std::size_t filled = 0;
        while (filled < kBatchSize && (more = parser.ReadNext(batch[filled]))) ++filled;
        batch.resize(filled);
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return ready_.size() < kBatchesAhead || abandoned_; });
        if (abandoned_) return;
        if (!batch.empty()) ready_.push_back(std::move(batch));
        batch = spare_.empty() ? std::vector<EpgProgramme>() : std::move(spare_.back());
        if (!spare_.empty()) spare_.pop_back();
        lock.unlock();
        changed_.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(mutex_);
      failure_ = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<EpgProgramme>> ready_;
  std::vector<std::vector<EpgProgramme>> spare_;
  bool done_ = false;
  bool abandoned_ = false;
  std::exception_ptr failure_;
  // Consumer side only.
  std::vector<EpgProgramme> current_;
  std::size_t position_ = 0;
  // Last, so that it starts after everything above exists and is joined before it goes.
  std::jthread reader_;
};

}  // namespace

EpgImporter::EpgImporter(const data::Database& database, IEpgSource& source) : database_(database), source_(source) {}

int64_t EpgImporter::Import(std::string_view address, std::stop_token stop) {
  ReadAhead guide(source_.Fetch(address, stop));
  const int64_t count = Store([&guide](EpgProgramme& next) { return guide.Next(next); }, stop);
  host::LogLine("[epg] " + std::to_string(count) + " programmes stored from " + host::SafeUrl::ForLog(address));
  return count;
}

int64_t EpgImporter::Store(const EpgProgrammeSequence& programmes, std::stop_token stop) {
  data::Connection connection = database_.Open(stop);
  data::Transaction transaction(connection);
  data::Statement insert = connection.Prepare(kInsert);
  int64_t count = 0;
  EpgProgramme next;
  while (programmes(next)) {
    host::ThrowIfStopped(stop);
    if (next.channel_id.empty()) continue;
    insert.BindText(1, next.channel_id);
    insert.Bind(2, next.start_time);
    insert.Bind(3, next.end_time);
    insert.BindText(4, next.title);
    insert.BindText(5, next.description);
    insert.BindText(6, next.category);
    insert.Run();
    ++count;
  }
  transaction.Commit();
  return count;
}

int64_t EpgImporter::Store(std::span<const EpgProgramme> programmes, std::stop_token stop) {
  std::size_t index = 0;
  return Store(
      [&](EpgProgramme& next) {
        if (index == programmes.size()) return false;
        next = programmes[index++];
        return true;
      },
      stop);
}

}  // namespace morvanta::providers
