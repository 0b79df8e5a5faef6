#pragma once
// The playback-session manager: turns what the player cannot play as it comes into a local HLS
// session (a folder under the process's HLS folder, served under "/hls"), and controls, measures
// and ends the running sessions.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "live/remux_records.h"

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

}  // namespace morvanta::live
