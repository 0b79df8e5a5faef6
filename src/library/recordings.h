#pragma once
// The recording manager: starts captures of provider streams into Matroska files, keeps the
// running ones, closes their rows when they end, stall, outgrow their time or are stopped, closes
// rows an earlier process left open, applies retention and the size cap, and holds the provider
// line under "recording" while anything records. It owns the writes of the `recordings` table.
//
// Request threads, the recording reaper and the schedule sweep call in at the same time. Database
// failures reach the caller; every operation throws host::OperationCancelled when `cancel` fires
// during a wait.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "data/database.h"
#include "data/recording_limits.h"
#include "host/clock.h"
#include "library/recording_paths.h"
#include "library/recording_records.h"
#include "live/provider_line.h"
#include "live/remux_clock.h"
#include "media/media_inspector.h"
#include "media/recording_run.h"

namespace morvanta::library {

class IRecordings {
 public:
  virtual ~IRecordings() = default;
  // Starts a capture of the first candidate that sends bytes within 75 s; the new row, or one of
  // the sentences of RecordingErrors. A start that fails leaves no file and no row.
  virtual RecordingStarted Start(const RecordingRequest& request, std::stop_token cancel) = 0;
  // Every row, running ones first, then newest first; live sizes and lengths filled in.
  virtual Json List(std::stop_token cancel) = 0;
  // The row of `id`, refreshed like List; none when there is no such row.
  virtual std::optional<Json> Get(int64_t id, std::stop_token cancel) = 0;
  // Stops a running capture and closes its row. True also for a finished row; false for an
  // unknown id.
  virtual bool Stop(int64_t id, std::stop_token cancel) = 0;
  // Stops the capture if it runs, then removes its file and row; false for an unknown id.
  virtual bool Delete(int64_t id, std::stop_token cancel) = 0;
  // Closes captures that ended, stalled or ran out of time, and applies retention: the number of
  // rows closed and recordings removed.
  virtual int Reap(std::stop_token cancel) = 0;
  // Closes the rows no capture of this process runs (an earlier process's), then applies retention.
  virtual int Reconcile(std::stop_token cancel) = 0;
  // Stops every running capture; the number stopped.
  virtual int StopAll(std::stop_token cancel) = 0;
  // {"folder", "used_bytes", "recording_count", "max_total_bytes", "max_bytes_per_recording",
  //  "max_hours", "retention_days", "timeshift_max_bytes", "timeshift_max_hours"}.
  virtual Json DescribeLimits(std::stop_token cancel) = 0;
};

class Recordings final : public IRecordings {
 public:
  static constexpr std::string_view kHolder = "recording";
  static constexpr std::chrono::minutes kLease{10};
  static constexpr std::chrono::seconds kFirstWait{30};
  static constexpr std::chrono::seconds kLaterWait{20};
  static constexpr std::chrono::seconds kLastAttempt{1};  // an attempt needs more than this left
  static constexpr std::chrono::seconds kStallLimit{120};
  static constexpr std::string_view kUserAgent = "VadeDazizi/1.0";
  // The columns of a row, in table order.
  static constexpr std::string_view kColumns =
      "id, server_id, content_type, content_id, title, kind, state, file_path, started_at, ended_at, size_bytes, "
      "duration_ms";

  // `line` may be null: recordings then never lease the provider line. `defaults` are the limits
  // the stored preferences override.
  Recordings(const data::Database& database, RecordingPaths& paths, data::RecordingLimits defaults,
             media::IRecordingPipeline& pipeline, media::IMediaInspector& inspector, const live::IRemuxClock& remux_clock,
             host::IClock& clock, live::IProviderLine* line);
  ~Recordings() override;
  Recordings(const Recordings&) = delete;
  Recordings& operator=(const Recordings&) = delete;

  RecordingStarted Start(const RecordingRequest& request, std::stop_token cancel) override;
  Json List(std::stop_token cancel) override;
  std::optional<Json> Get(int64_t id, std::stop_token cancel) override;
  bool Stop(int64_t id, std::stop_token cancel) override;
  bool Delete(int64_t id, std::stop_token cancel) override;
  int Reap(std::stop_token cancel) override;
  int Reconcile(std::stop_token cancel) override;
  int StopAll(std::stop_token cancel) override;
  Json DescribeLimits(std::stop_token cancel) override;

  // Reserves a free file for `title` in the current folder by creating it (never an existing
  // one): the plain name, then "(2)" to "(99)", then 32 random hexadecimal digits. Throws
  // std::filesystem::filesystem_error when the folder cannot take a file.
  std::string FreeFilePath(std::string_view title, std::chrono::system_clock::time_point started_at) const;
  // "[recording] attempt 1/3 item=12.ts wait=30s": the address's last segment only.
  static std::string AttemptLine(std::size_t index, std::size_t count, std::string_view url,
                                 std::chrono::milliseconds wait);

 private:
  using TimePoint = std::chrono::system_clock::time_point;

  // One running capture.
  struct Session {
    int64_t id = 0;
    std::unique_ptr<media::IRecordingProcess> process;
    std::string file_path;
    std::string kind;
    TimePoint started_at;
    std::chrono::milliseconds planned{0};  // the length the run was planned with
    std::atomic<int64_t> written{0};        // the largest file length seen
    std::atomic<TimePoint::rep> last_progress{0};  // when `written` last grew
  };
  struct Attempted {
    std::unique_ptr<media::IRecordingProcess> process;
    std::chrono::milliseconds planned{0};
  };
  struct Killed {
    bool removed = false;
    bool closed_cleanly = true;
    std::chrono::milliseconds planned{0};
  };

  data::RecordingLimits CurrentLimits(std::stop_token cancel) const;
  Attempted RunAttempts(const RecordingRequest& request, const std::string& path, std::stop_token cancel);
  int SyncStates(std::stop_token cancel);
  bool HasStalled(Session& session, TimePoint now) const;
  int CloseAbandoned(std::stop_token cancel);
  bool Close(int64_t id, std::optional<std::chrono::milliseconds> live_limit, bool closed_cleanly,
             std::stop_token cancel);
  Killed Kill(int64_t id);
  int64_t PlayableMs(const Json& row, int64_t now, std::optional<std::chrono::milliseconds> live_limit,
                     std::stop_token cancel);
  int64_t ProbeDurationMs(const std::string& path, std::stop_token cancel);
  void Refresh(Json& row, int64_t now) const;
  std::vector<RecordingSummary> Summaries(std::stop_token cancel) const;
  int EnforceRetention(std::stop_token cancel);
  bool CarriesOneStream(int64_t server_id, std::stop_token cancel) const;
  // A capture is registered or a start is under way.
  bool Busy() const;
  void ForgetStart(const std::string& path);

  const data::Database& database_;
  RecordingPaths& paths_;
  const data::RecordingLimits defaults_;
  media::IRecordingPipeline& pipeline_;
  media::IMediaInspector& inspector_;
  const live::IRemuxClock& remux_clock_;
  host::IClock& clock_;
  live::IProviderLine* line_;

  // Held only for the moment of each access, never across a wait.
  mutable std::mutex mutex_;
  std::map<int64_t, std::shared_ptr<Session>> sessions_;
  // The files reserved by starts under way; a row of such a file is new, not abandoned. A start
  // leaves this set only after its capture is registered.
  std::set<std::string> starting_;
};

}  // namespace morvanta::library
