#pragma once
// The values that cross the boundary of the playback-session manager: what a caller asks for
// (RemuxRequest), what an opening answers (RemuxStarted), the status of one running session
// (SessionBuffer), the live rewind window asked for and the one that exists (LiveRewindPlan,
// LiveRewindView) and one segment file of a session folder (BufferedSegment).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/client_codecs.h"

namespace morvanta::live {

// The rewind window asked for a live session (LiveBuffer::Plan makes it).
struct LiveRewindPlan {
  bool enabled = false;
  int32_t segment_count = 0;  // how many 3-second segments the playlist keeps
  int64_t window_ms = 0;      // segment_count × 3000
  int64_t max_bytes = 0;      // the most the folder's segments may occupy

  bool operator==(const LiveRewindPlan&) const = default;
  static const LiveRewindPlan& Off();  // not enabled, every number 0
};

// One opening, built by the caller.
struct RemuxRequest {
  // What the opening may read, in the caller's order of preference: provider addresses (http or
  // https) or a local file path. The first is the one probed and blindly copied.
  std::vector<std::string> candidate_urls;
  bool transcode = false;  // the viewer asked for a converted picture: the picture is never copied
  media::ClientCodecs client;
  int64_t offset_ms = 0;         // where to start; 0 or less starts at the beginning
  int32_t audio_index = -1;      // the chosen sound track, -1 for the source's default
  int64_t server_id = 0;         // the provider account; 0 or less for a local file
  int32_t connection_limit = 0;  // streams the account allows at once; 0 or less: not known
  int32_t subtitle_index = -1;   // the subtitle track to carry as WebVTT, -1 for none
  bool live = false;
  int64_t stream_id = 0;
  std::optional<LiveRewindPlan> rewind;  // none counts as LiveRewindPlan::Off()
  std::optional<std::string> opening;    // key of the opening report kept up to date

  bool operator==(const RemuxRequest&) const = default;
};

// The answer of one opening.
struct RemuxStarted {
  std::optional<std::string> session_id;  // 10 lower-case hex digits; none when the opening failed
  std::optional<std::string> error;       // the ladder's message key on failure, none on success
  int32_t subtitle_index = -1;            // the subtitle actually carried; -1 when none or on failure

  bool operator==(const RemuxStarted&) const = default;
};

// The status of one session (SetPaused and Status answer it).
struct SessionBuffer {
  bool found = false;
  std::string session_id;
  bool paused = false;
  bool holding = false;           // the run is held because the pause buffer is full
  int64_t buffer_ms = 0;          // produced output beyond the viewer's position
  int64_t produced_ms = 0;        // duration the session's playlist lists now
  int64_t position_ms = 0;        // the viewer's last reported position, never negative
  int64_t target_ms = 0;          // the wanted pause buffer, never negative
  bool running = false;           // the run has not exited
  int64_t age_seconds = 0;        // whole seconds since the session was created
  int64_t produced_total_ms = 0;  // (highest segment number + 1) × 3000
  int64_t server_id = 0;
  int64_t stream_id = 0;
  bool live = false;

  bool operator==(const SessionBuffer&) const = default;
  // The answer for an unknown id: found false, an empty (not absent) id, everything else 0.
  static const SessionBuffer& None();
};

// The rewind window that exists for a running live session.
struct LiveRewindView {
  std::optional<std::string> session_id;  // none in None()
  int64_t window_ms = 0;                  // duration the playlist lists now
  int64_t oldest_ms = 0;                  // last write of the oldest segment, Unix ms; 0 without one
  int64_t bytes = 0;                      // total size of the segment files
  int64_t max_bytes = 0;                  // the plan's max_bytes
  int64_t limit_ms = 0;                   // the plan's window_ms

  bool operator==(const LiveRewindView&) const = default;
  static const LiveRewindView& None();  // no id, every number 0
};

// One segment file of a session folder.
struct BufferedSegment {
  std::string path;  // full path
  int64_t bytes = 0;

  bool operator==(const BufferedSegment&) const = default;
};

}  // namespace morvanta::live
