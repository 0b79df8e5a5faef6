#pragma once
// The playback-session manager: turns what the player cannot play as it comes into a local HLS
// session (a folder under the process's HLS folder, served under "/hls"), and controls, measures
// and ends the running sessions.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/app_paths.h"
#include "host/clock.h"
#include "live/edge_memory.h"
#include "live/live_previews.h"
#include "live/provider_capabilities.h"
#include "live/provider_line.h"
#include "live/remux_attempt.h"
#include "live/remux_clock.h"
#include "live/remux_records.h"
#include "live/track_memory.h"
#include "media/codec_ladder.h"
#include "media/machine_capability.h"
#include "media/media_runner.h"
#include "media/opening_reports.h"
#include "media/source_probe.h"

namespace morvanta::live {

class IRemuxSessions {
 public:
  virtual ~IRemuxSessions() = default;
  // Opens a session: takes the provider line as "watching", makes room under the account's
  // connection limit, races a probe, tries a blind copy and walks the codec ladder within the
  // opening's budget (35 s live, 75 s otherwise; not a hard deadline). A failed opening answers
  // the ladder's message key and leaves no folder. Only the caller's cancellation throws
  // (host::OperationCancelled), after everything the opening made has been undone.
  virtual RemuxStarted Start(const RemuxRequest& request, std::stop_token cancel) = 0;
  // The number of sessions of the account; 0 for an id of 0 or less.
  virtual int ActiveFor(int64_t server_id) = 0;
  // Stops the session's run and removes its folder; false when the id is unknown.
  virtual bool Stop(const std::string& session_id) = 0;
  // One member per session, named by its id: {"pid", "dir", "age_seconds", "running"}; {} without.
  virtual nlohmann::ordered_json Describe() = 0;
  // Sets the viewer's pause state, pause buffer (ms, negative as 0) and, when given, position;
  // holds the run once the buffer is full, releases it otherwise. SessionBuffer::None() for an
  // unknown id.
  virtual SessionBuffer SetPaused(const std::string& session_id, bool paused, bool has_position, int64_t position_ms,
                                  int64_t target_ms) = 0;
  // The session's buffer state, taking the position when given. SessionBuffer::None() for an
  // unknown id.
  virtual SessionBuffer Status(const std::string& session_id, bool has_position, int64_t position_ms) = 0;
  // The rewind window of the newest live session of the channel; LiveRewindView::None() without.
  virtual LiveRewindView Rewind(int64_t server_id, int64_t stream_id) = 0;
  // The full path of the segment file that holds `position_ms` (clamped to the first and last
  // segment); none for an unknown id or a folder without segments.
  virtual std::optional<std::string> SegmentAt(const std::string& session_id, int64_t position_ms) = 0;
  // One reaping pass: stops failed, aged and stalled sessions, then purges orphan folders.
  // Answers the number of sessions stopped.
  virtual int Reap() = 0;
  // Stops every session and leaves the HLS folder empty; the number stopped.
  virtual int StopAll() = 0;
  // Removes the folders of no session and no opening, and the HLS folders of processes that no
  // longer run; the number removed.
  virtual int PurgeOrphanDirectories() = 0;
};

class RemuxSessions final : public IRemuxSessions {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  static constexpr std::string_view kWatching = "watching";
  static constexpr std::chrono::minutes kWatchingLease{10};
  static constexpr std::chrono::seconds kLeastLeft{1};

  // The manager's entry for one running session. The members that change after creation are
  // atomics: request threads and the reaper read and write them without a lock.
  struct Session {
    std::string id;  // also the folder name
    std::shared_ptr<media::IMediaProcess> process;
    std::filesystem::path directory;
    TimePoint created_at;
    int64_t server_id = 0;
    std::atomic<int64_t> produced{0};  // the folder's last progress mark
    std::atomic<TimePoint> last_progress;
    int64_t stream_id = 0;
    bool live = false;
    LiveRewindPlan rewind;
    std::atomic<bool> paused{false};
    std::atomic<bool> holding{false};
    std::atomic<int64_t> position_ms{0};
    std::atomic<int64_t> target_ms{0};
    int64_t start_offset_ms = 0;
    bool from_provider = false;  // some candidate address is http(s)
  };

  // The optional collaborators may be null.
  RemuxSessions(const host::AppPaths& paths, media::IMediaRunner& runner, IEdgeMemory& edges,
                IProviderCapabilities& capabilities, media::ISourceProbe& probe, const IRemuxClock& remux_clock,
                const host::IClock& clock, const media::IEncoderCatalogue& encoders,
                media::IMachineCapability* machine = nullptr, ITrackMemory* tracks = nullptr,
                IProviderLine* line = nullptr, ILivePreviews* previews = nullptr,
                media::IOpeningReports* reports = nullptr);
  RemuxSessions(const RemuxSessions&) = delete;
  RemuxSessions& operator=(const RemuxSessions&) = delete;

  RemuxStarted Start(const RemuxRequest& request, std::stop_token cancel) override;
  int ActiveFor(int64_t server_id) override;
  bool Stop(const std::string& session_id) override;
  nlohmann::ordered_json Describe() override;
  SessionBuffer SetPaused(const std::string& session_id, bool paused, bool has_position, int64_t position_ms,
                          int64_t target_ms) override;
  SessionBuffer Status(const std::string& session_id, bool has_position, int64_t position_ms) override;
  LiveRewindView Rewind(int64_t server_id, int64_t stream_id) override;
  std::optional<std::string> SegmentAt(const std::string& session_id, int64_t position_ms) override;
  int Reap() override;
  int StopAll() override;
  int PurgeOrphanDirectories() override;

  // A process with that id exists and has not been reaped (kill(pid, 0) does not answer ESRCH).
  static bool IsRunning(int64_t process_id);
  // The first 10 lower-case hex digits of a random 128-bit value.
  static std::string NewSessionId();

 private:
  class Opening;
  friend class Opening;

  std::shared_ptr<Session> Find(const std::string& session_id);
  std::vector<std::shared_ptr<Session>> Snapshot();
  void MakeRoomFor(const RemuxRequest& request);
  void RememberWhatTheSourceCarries(const std::string& address, media::IMediaProcess& run);
  void Register(std::shared_ptr<Session> session);
  void LeavePreparing(const std::string& id);
  void ReleaseLineWhenIdle();
  SessionBuffer Observe(Session& session);
  bool Hold(Session& session);
  bool Release(Session& session);
  void Trim(Session& session);
  bool HasStalled(Session& session, TimePoint now);
  int PurgeDeadInstances();

  host::AppPaths paths_;
  media::IMediaRunner& runner_;
  IEdgeMemory& edges_;
  IProviderCapabilities& capabilities_;
  media::ISourceProbe& probe_;
  const IRemuxClock& remux_clock_;
  const host::IClock& clock_;
  const media::IEncoderCatalogue& encoders_;
  media::IMachineCapability* machine_;
  ITrackMemory* tracks_;
  IProviderLine* line_;
  ILivePreviews* previews_;
  media::IOpeningReports* reports_;
  RemuxAttempts attempts_;

  std::mutex map_mutex_;  // guards sessions_ and preparing_ for the moment of each access
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::set<std::string> preparing_;
  std::atomic<int> openings_{0};
};

}  // namespace morvanta::live
