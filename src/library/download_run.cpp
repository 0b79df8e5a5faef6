// Starting and carrying out downloads: the pump pass, one run per claimed row, the candidates
// of an item and the copy of a provider answer into the ".part" file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "data/config_store.h"
#include "host/cancellation.h"
#include "host/file_descriptor.h"
#include "host/log.h"
#include "library/download_rows.h"
#include "library/download_rules.h"
#include "library/downloads.h"
#include "media/codec_ladder.h"
#include "providers/servers.h"
#include "providers/stream_url.h"

namespace morvanta::library {
namespace {

int64_t TicksOf(std::chrono::system_clock::time_point instant) { return instant.time_since_epoch().count(); }

std::string AsciiLower(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Stores a run's progress on a thread of its own: a commit waits for the disk (a few
// milliseconds each), and the copy must not. When the store falls behind, only the latest
// position is written. The first failure of a store is handed back at the next Post or at Finish;
// leaving the scope finishes the stores already posted.
class ProgressWriter {
 public:
  explicit ProgressWriter(std::function<void(int64_t)> store)
      : store_(std::move(store)), thread_([this] { Loop(); }) {}
  ProgressWriter(const ProgressWriter&) = delete;
  ProgressWriter& operator=(const ProgressWriter&) = delete;
  // A failure still held here is dropped, since a destructor must not throw.
  ~ProgressWriter() { Stop(); }

  void Post(int64_t position) {
    std::lock_guard lock(mutex_);
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    // Overwrites a position the thread has not taken yet: posting 10 and then 20 while a store is
    // busy leads to one store of 20.
    pending_ = position;
    changed_.notify_one();
  }

  // Waits until every posted position is stored.
  void Finish() {
    Stop();
    // The thread has been joined, so failure_ can be read without the lock.
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      changed_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

  void Loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return pending_ || done_; });
      // Pending work is looked at before done_, so the last posted position is still stored when
      // Stop comes right after Post.
      if (!pending_) return;
      const int64_t position = *std::exchange(pending_, std::nullopt);
      // The lock is let go during the store, or Post would wait for the disk after all.
      lock.unlock();
      std::exception_ptr failure;
      try {
        store_(position);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      if (failure && !failure_) failure_ = failure;
    }
  }

  std::function<void(int64_t)> store_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<int64_t> pending_;
  bool done_ = false;
  std::exception_ptr failure_;
  std::thread thread_;  // last: it starts once the rest is ready
};

}  // namespace

int Downloads::Pump(std::stop_token cancel) {
  // The turn is held until the pass returns. Two passes at once could each count the same free
  // places and together go over the limit.
  const auto turn = pump_turn_.Take(cancel);
  return PumpOneAtATime(cancel);
}

int Downloads::PumpOneAtATime(std::stop_token cancel) {
  if (stopping_.load() || !line_.FreeForFetching() || TicksOf(clock_.Now()) < hold_off_until_.load()) return 0;
  const DownloadLimits limits = Current(cancel);
  // At least one place exists whatever the limit says. With at_once 3 and one run going, two rows
  // are fetched, oldest first.
  int64_t free = std::max<int64_t>(limits.at_once, 1);
  {
    std::lock_guard lock(mutex_);
    free -= static_cast<int64_t>(running_.size());
  }
  if (free <= 0) return 0;
  const auto rows = database_.Query(
      "SELECT id FROM downloads WHERE state = 'waiting' ORDER BY created_at, id LIMIT @p0", {free}, cancel);
  int started = 0;
  for (const auto& row : rows) {
    const int64_t id = download_rows::Int(row, "id");
    // The state is tested again inside the UPDATE: a row paused or taken since the SELECT is not
    // changed and is passed over.
    const int claimed = database_.Execute(
        "UPDATE downloads SET state = 'running', message = '' WHERE id = @p0 AND state = 'waiting'", {id}, cancel);
    if (claimed == 0) continue;
    // The run is registered before it starts, so Cancel and StopRunning always find it. A row
    // whose previous run is still ending stays "running" until the next start-up.
    std::lock_guard lock(mutex_);
    if (running_.contains(id)) continue;
    auto finished = std::make_shared<std::promise<void>>();
    Worker& worker = running_[id];
    // The future is shared because StopRunning waits on a copy: Run erases this entry before the
    // promise is fulfilled.
    worker.done = finished->get_future().share();
    // The run obeys the token of its Worker, which stays valid after the entry is erased; the
    // token passed in by runs_ goes unused. Done fulfils the promise on the way out, also when Run
    // throws.
    runs_.Run("download", [this, id, finished, stop = worker.source.get_token()](std::stop_token) {
      struct Done {
        std::promise<void>& promise;
        ~Done() { promise.set_value(); }
      } done{*finished};
      Run(id, stop);
    });
    ++started;
  }
  return started;
}

// Turns the way Download ends into a state of the row. A stop, or an error that arrives after one,
// goes through Release back to "waiting"; other errors become a failure. The outer try catches an
// error from Release or Fail themselves, so the entry in running_ is removed in that case too.
void Downloads::Run(int64_t id, std::stop_token stop) {
  try {
    try {
      Download(id, stop);
    } catch (const host::OperationCancelled&) {
      Release(id);
    } catch (const std::exception& e) {
      if (stop.stop_requested()) {
        Release(id);
      } else {
        host::LogLine("[download] " + std::to_string(id) + " failed: " + e.what());
        Fail(id, DownloadFailures::kProviderRefused);
      }
    }
  } catch (const std::exception& e) {
    host::LogLine("[download] " + std::to_string(id) + " could not be put back: " + e.what());
  }
  {
    std::lock_guard lock(mutex_);
    running_.erase(id);
    pace_.erase(id);
  }
  // An ended run, whatever its outcome, keeps new ones from starting for kHoldOff.
  hold_off_until_.store(TicksOf(clock_.Now() + kHoldOff));
}

// Tries the candidates in order until one gives a file of sufficient size. An address that yields
// nothing usable leads to the next one; lack of space, or a break with bytes already on disk,
// marks the row failed and returns. A stop leaves as OperationCancelled for Run to handle.
void Downloads::Download(int64_t id, std::stop_token stop) {
  namespace fs = std::filesystem;
  const auto row =
      database_.QuerySingle(download_rows::SelectColumns(" FROM downloads WHERE id = @p0"), {id}, stop);
  if (!row) return;
  const int64_t server_id = download_rows::Int(*row, "server_id"), content_id = download_rows::Int(*row, "content_id");
  const std::string content_type = download_rows::Text(*row, "content_type"), title = download_rows::Text(*row, "title");
  const int64_t stored_total = download_rows::Int(*row, "total_bytes");

  const auto server = providers::Servers::Load(database_, server_id, stop);
  if (!server) return Fail(id, DownloadFailures::kServerMissing, stop);
  const DownloadLimits limits = Current(stop);
  const int64_t used = UsedBytes(id, stop);
  if (used >= limits.max_total_bytes) return Fail(id, DownloadFailures::kDiskFull, stop);
  const auto candidates = Candidates(*server, server_id, content_type, content_id, stop);
  if (candidates.empty()) return Fail(id, DownloadFailures::kNoAddress, stop);

  const fs::path folder = paths_.Current();
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    host::LogLine("[download] cannot use the downloads folder: " + error.message());
    return Fail(id, DownloadFailures::kDiskFull, stop);
  }
  StoreDuration(id, *server, content_type, content_id, stop);

  const std::size_t count = candidates.size();
  for (std::size_t n = 1; n <= count; ++n) {
    const DownloadCandidate& candidate = candidates[n - 1];
    const fs::path final_path = folder / DownloadRules::FileName(id, title, candidate.extension);
    if (!SameFolder(final_path.parent_path(), folder)) {  // FileName never makes one; a guard all the same
      host::LogLine("[download] " + std::to_string(id) + " attempt " + std::to_string(n) + "/" +
                    std::to_string(count) + " skipped: its file name would leave the downloads folder");
      continue;
    }
    const fs::path part = final_path.string() + ".part";
    host::LogLine("[download] " + std::to_string(id) + " attempt " + std::to_string(n) + "/" + std::to_string(count) +
                  " extension=" + candidate.extension);
    // Bytes left by an earlier run under the same extension; each extension has a ".part" file of
    // its own.
    const int64_t from = DownloadFiles::Length(part);
    const auto known_total = from > 0 && stored_total > 0 ? std::optional<int64_t>(stored_total) : std::nullopt;
    auto source = fetcher_.Open(candidate.url, from, known_total, stop);
    // A stop during Open must not pass for a refused address.
    host::ThrowIfStopped(stop);
    if (!source) continue;
    if (source->has_length && used + std::max<int64_t>(source->total_bytes, 0) > limits.max_total_bytes)
      return Fail(id, DownloadFailures::kDiskFull, stop);
    if (from > 0 && source->resumed_from == 0) DownloadFiles::Delete(part);
    // Stored before the copy, because Release, Forget, Describe and the orphan sweep find the
    // ".part" file through file_path.
    database_.Execute("UPDATE downloads SET file_path = @p1, total_bytes = @p2, size_bytes = @p3 WHERE id = @p0",
                      {id, final_path.string(), source->total_bytes, source->resumed_from}, stop);
    int64_t written = 0;
    try {
      written = Copy(*source->stream, part, id, used, limits.max_total_bytes, source->resumed_from, stop);
    } catch (const BudgetExhausted&) {
      DownloadFiles::Delete(part);
      return Fail(id, DownloadFailures::kDiskFull, stop);
    } catch (const host::OperationCancelled&) {
      // The fragment stays, so that a later run can go on from it.
      throw;
    } catch (const std::exception& e) {
      // Only transfer and file errors are taken here; anything else reaches Run.
      if (!dynamic_cast<const host::HttpError*>(&e) && !dynamic_cast<const std::system_error*>(&e)) throw;
      // A stop can surface as a transfer error; it then counts as the stop.
      host::ThrowIfStopped(stop);
      host::LogLine("[download] " + std::to_string(id) + " stopped while writing: " + e.what());
      const int64_t kept = DownloadFiles::Length(part);
      // With bytes on disk the run ends here instead of trying another address, and the fragment
      // waits for a later run.
      if (kept > 0) {
        StoreProgress(id, kept, stop);
        return Fail(id, DownloadFailures::kInterrupted, stop);
      }
      DownloadFiles::Delete(part);
      continue;
    }
    source.reset();
    // The count includes the bytes resumed from, so the whole file is measured and not just this
    // run's share.
    if (written >= DownloadRules::kSmallestFile) {
      if (Publish(part, final_path)) {
        // The empty token lets the row be completed even when a stop arrives now that the file has
        // its final name.
        Complete(id, written, {});
        host::LogLine("[download] " + std::to_string(id) + " completed, " + std::to_string(written) + " byte(s)");
        return;
      }
      DownloadFiles::Delete(part);
      return Fail(id, DownloadFailures::kProviderRefused, stop);
    }
    host::LogLine("[download] " + std::to_string(id) + " received only " + std::to_string(written) +
                  " byte(s); trying the next address");
    DownloadFiles::Delete(part);
  }
  host::ThrowIfStopped(stop);
  Fail(id, DownloadFailures::kProviderRefused, stop);
}

std::vector<DownloadCandidate> Downloads::Candidates(const Json& server, int64_t server_id,
                                                     std::string_view content_type, int64_t content_id,
                                                     std::stop_token cancel) {
  std::vector<DownloadCandidate> candidates;
  if (download_rows::Text(server, "server_type") == "m3u") {
    const std::string url = data::ConfigStore::StreamUrl(database_, secrets_, server_id, content_id, cancel);
    if (!url.empty()) candidates.push_back({url, DownloadRules::ExtensionFromUrl(url)});
    return candidates;
  }
  std::string own = AsciiLower(discovery_.ContainerExtension(server_id, content_type, content_id, cancel));
  // An extension that is not plain becomes "mp4", while an empty one stays empty and reaches
  // ExtensionOrder as nullopt.
  if (!own.empty() && !DownloadRules::IsPlainExtension(own)) own = "mp4";
  const std::string base = providers::Servers::Url(server), user = providers::Servers::User(server);
  const std::string password = providers::Servers::PasswordOf(&server, secrets_);
  const std::string_view kind = content_type == "episode" ? "series" : "movie";
  for (const auto& extension :
       media::CodecLadder::ExtensionOrder(own.empty() ? std::nullopt : std::optional(own), false)) {
    if (extension == "m3u8" || extension == "ts") continue;
    candidates.push_back({providers::StreamUrl::Build(base, user, password, kind, content_id, extension), extension});
  }
  return candidates;
}

void Downloads::StoreDuration(int64_t id, const Json& server, std::string_view content_type, int64_t content_id,
                              std::stop_token stop) {
  if (download_rows::Text(server, "server_type") == "m3u") return;
  try {
    const int64_t ms = discovery_.DurationMs(server, content_type == "episode" ? "series" : "movie", content_id, stop);
    if (ms > 0) database_.Execute("UPDATE downloads SET duration_ms = @p1 WHERE id = @p0", {id, ms}, stop);
  } catch (const host::OperationCancelled&) {
    // A stop must still end the download, unlike the other failures here.
    throw;
  } catch (const std::exception&) {
    // The running time is a nicety; the download goes on without it.
  }
}

int64_t Downloads::Copy(host::IReplyStream& body, const std::filesystem::path& part, int64_t id, int64_t used,
                        int64_t max_total_bytes, int64_t from, std::stop_token stop) {
  if (from == 0) DownloadFiles::Delete(part);
  // A resumed copy appends behind the kept bytes, a fresh one starts empty. O_NOFOLLOW makes open
  // fail when the name is a symbolic link, so nothing is written through it.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (from > 0 ? O_APPEND : O_TRUNC);
  host::FileDescriptor file(::open(part.c_str(), flags, 0644));
  if (file.get() < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + part.filename().string());
  std::vector<char> buffer(kCopyBuffer);
  int64_t position = from, stored = from;
  // Destroyed on the way out, also after an exception: a store still under way ends before
  // Download or Run writes its own size, so an older position cannot overwrite it.
  ProgressWriter progress([this, id, stop](int64_t bytes) { StoreProgress(id, bytes, stop); });
  while (true) {
    host::ThrowIfStopped(stop);
    const std::size_t count = body.Read(buffer, stop);
    if (count == 0) break;
    host::WriteAll(file.get(), buffer.data(), count, "cannot write the download");
    position += static_cast<int64_t>(count);
    // Tested after the write, so the budget may be passed by at most one buffer before the copy
    // ends.
    if (used + std::max<int64_t>(position, 0) > max_total_bytes) throw BudgetExhausted();
    if (position - stored >= kProgressEvery) {
      const auto now = clock_.Now();
      {
        std::lock_guard lock(mutex_);
        auto it = pace_.find(id);
        // The first sample has nothing to compare with and gets speed 0, which Describe does not
        // show.
        const double speed = it == pace_.end() ? 0.0
                                               : DownloadPace::Blend(position - it->second.bytes, now - it->second.at,
                                                                     it->second.speed);
        pace_[id] = PaceSample{position, speed, now};
      }
      stored = position;
      progress.Post(position);
    }
  }
  // Must come before Complete: StoreProgress does not look at the state and would set an older
  // size on a finished row. It also throws a store failure not yet reported.
  progress.Finish();
  // Some file systems report a write error only on close, so a failed close fails the copy.
  if (!file.Close() && errno != EINTR)
    throw std::system_error(errno, std::generic_category(), "cannot finish writing the download");
  return position;
}

}  // namespace morvanta::library
