#pragma once
// The download queue: films and episodes kept on disk for offline viewing. Rows live in the
// `downloads` table; each state change is one conditional UPDATE, so of two callers racing to
// move a row out of the same state exactly one wins. Runs start only while the provider line is
// free for fetching and 20 s after the previous run ended; they resume from their ".part" file
// with a byte range, and stand aside (back to "waiting") whenever someone takes the line.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "data/database.h"
#include "host/background_tasks.h"
#include "host/clock.h"
#include "host/exclusive_turn.h"
#include "library/download_fetcher.h"
#include "library/download_paths.h"
#include "library/download_records.h"
#include "library/published_downloads.h"
#include "live/provider_line.h"
#include "live/track_discovery.h"
#include "security/subscription_secrets.h"

namespace morvanta::library {

// Failure codes stored in a row's "message".
struct DownloadFailures {
  static constexpr std::string_view kServerMissing = "download.server_missing";
  static constexpr std::string_view kDiskFull = "download.disk_full";
  static constexpr std::string_view kNoAddress = "download.no_address";
  static constexpr std::string_view kProviderRefused = "download.provider_refused";
  static constexpr std::string_view kInterrupted = "download.interrupted";
};

class IDownloads {
 public:
  using Json = data::Json;
  virtual ~IDownloads() = default;

  // Queues the item (one row per profile, kind, item and provider); a failed or cancelled row
  // asked for again goes back to "waiting" with its sizes cleared. Answers the described row.
  virtual Json Request(const DownloadRequest& request, std::stop_token cancel) = 0;
  // The profile's rows, newest first, each described.
  virtual Json List(int64_t profile_id, std::stop_token cancel) = 0;
  virtual std::optional<Json> Get(int64_t id, std::stop_token cancel) = 0;
  // Stops its run (without waiting), deletes its files and the row; false when there is no row.
  virtual bool Forget(int64_t id, std::stop_token cancel) = 0;
  // "waiting" or "running" → "paused" (a run is stopped, its ".part" file kept); false otherwise.
  virtual bool Pause(int64_t id, std::stop_token cancel) = 0;
  // "paused" or "failed" → "waiting", then a pump pass; false otherwise.
  virtual bool Resume(int64_t id, std::stop_token cancel) = 0;
  // Starts waiting downloads up to the number allowed at once; the number started.
  virtual int Pump(std::stop_token cancel) = 0;
  // Stops every run and keeps the pump from starting more; returns when all runs have ended.
  virtual void StopAll() = 0;
  // Stops every run (each goes back to "waiting" with its ".part" length); returns when all
  // have ended. The provider line's stand-aside hook.
  virtual void StopRunning() = 0;
  // Puts failures older than 300 s back in the queue (not a full disk or a missing account).
  virtual int RetryFailed(std::stop_token cancel) = 0;
  // Start-up: rows left "running" without a run go back to "waiting"; stray fragments and
  // published files no row owns are removed. The number of rows queued again.
  virtual int Reconcile(std::stop_token cancel) = 0;
  // For rows someone else has deleted (a reset), as they were read before ("id", "state",
  // "file_path"): their runs are stopped without waiting, and the files of completed ones become
  // the user's, so that no later sweep removes them. Their ".part" files are left to the sweep.
  virtual void LetGo(const Json& rows) = 0;
};

class Downloads final : public IDownloads {
 public:
  static constexpr std::size_t kCopyBuffer = 131'072;
  static constexpr int64_t kProgressEvery = 2'097'152;
  static constexpr std::chrono::seconds kHoldOff{20};
  static constexpr int64_t kRetryAfterSeconds = 300;

  // Thrown by the copy when the byte budget would be passed.
  class BudgetExhausted : public std::runtime_error {
   public:
    BudgetExhausted() : std::runtime_error("the download budget is used up") {}
  };

  // `secrets` none: stored values are used as they are. `published` keeps the list of files
  // this system published, so that the start-up sweep deletes only its own finished files.
  Downloads(const data::Database& database, DownloadPaths& paths, DownloadLimits defaults, IDownloadFetcher& fetcher,
            live::ITrackDiscovery& discovery, live::IProviderLine& line, const host::IClock& clock,
            security::ISubscriptionSecrets* secrets, std::filesystem::path published);
  ~Downloads() override;  // stops and waits for every run
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  Json Request(const DownloadRequest& request, std::stop_token cancel) override;
  Json List(int64_t profile_id, std::stop_token cancel) override;
  std::optional<Json> Get(int64_t id, std::stop_token cancel) override;
  bool Forget(int64_t id, std::stop_token cancel) override;
  bool Pause(int64_t id, std::stop_token cancel) override;
  bool Resume(int64_t id, std::stop_token cancel) override;
  int Pump(std::stop_token cancel) override;
  void StopAll() override;
  void StopRunning() override;
  int RetryFailed(std::stop_token cancel) override;
  int Reconcile(std::stop_token cancel) override;
  void LetGo(const Json& rows) override;

  // The limits in force: the defaults with "downloads_max_bytes" (> 0) and "downloads_at_once"
  // (≥ 1) from `config` where they hold finite numbers.
  DownloadLimits Current(std::stop_token cancel) const;
  // Bytes of completed and running downloads other than `id`.
  int64_t UsedBytes(int64_t id, std::stop_token cancel) const;
  // The row completed with the ".part" length of a running download, "percent", and for a
  // running download with a measured speed "bytes_per_second" and "remaining_ms".
  Json& Describe(Json& row) const;

  // Runs claimed and not yet ended.
  std::size_t RunningCount() const;

  // The candidate addresses of an item: a playlist's stored address, or the provider's film or
  // episode address for each extension worth trying. Provider text never shapes a file name:
  // an extension that is not 1 to 5 ASCII letters or digits counts as "mp4".
  std::vector<DownloadCandidate> Candidates(const Json& server, int64_t server_id, std::string_view content_type,
                                            int64_t content_id, std::stop_token cancel);

 private:
  struct Worker {
    std::stop_source source;
    std::shared_future<void> done;
  };
  struct PaceSample {
    int64_t bytes = 0;
    double speed = 0;
    std::chrono::system_clock::time_point at;
  };

  int PumpOneAtATime(std::stop_token cancel);
  void Run(int64_t id, std::stop_token stop);
  void Download(int64_t id, std::stop_token stop);
  void StoreDuration(int64_t id, const Json& server, std::string_view content_type, int64_t content_id,
                     std::stop_token stop);
  int64_t Copy(host::IReplyStream& body, const std::filesystem::path& part, int64_t id, int64_t used,
               int64_t max_total_bytes, int64_t from, std::stop_token stop);
  void ReapOrphanFiles();
  void StoreProgress(int64_t id, int64_t bytes, std::stop_token cancel);
  void Fail(int64_t id, std::string_view code, std::stop_token cancel = {});
  void Complete(int64_t id, int64_t size, std::stop_token cancel);
  void Release(int64_t id);
  bool Publish(const std::filesystem::path& from, const std::filesystem::path& to);
  void Cancel(int64_t id);
  std::optional<double> Speed(int64_t id) const;

  const data::Database& database_;
  DownloadPaths& paths_;
  const DownloadLimits defaults_;
  IDownloadFetcher& fetcher_;
  live::ITrackDiscovery& discovery_;
  live::IProviderLine& line_;
  const host::IClock& clock_;
  security::ISubscriptionSecrets& secrets_;
  PublishedDownloads published_;

  mutable std::mutex mutex_;  // guards running_ and pace_
  std::map<int64_t, Worker> running_;
  std::map<int64_t, PaceSample> pace_;
  host::ExclusiveTurn pump_turn_;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> hold_off_until_;  // system_clock ticks
  host::BackgroundTasks runs_;           // the run threads; declared last, so joined first
};

// File helpers of the queue; each swallows I/O and access errors.
struct DownloadFiles {
  // The file's length; 0 when the path is empty, the file is missing or unreadable.
  static int64_t Length(const std::filesystem::path& path);
  // Deletes the file; a missing file or an empty path is no error.
  static void Delete(const std::filesystem::path& path);
};

}  // namespace morvanta::library
