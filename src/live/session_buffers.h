#pragma once
// The arithmetic of the two buffers of a playback session: the live rewind buffer (a bounded
// window of 3-second segments kept in the session folder) and the pause buffer (how far the
// output may run ahead of a paused viewer before the run is held).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "live/remux_records.h"

namespace morvanta::live {

class LiveBuffer {
 public:
  static constexpr int64_t kSegmentMs = 3000;
  static constexpr int64_t kBytesPerSegment = 3'145'728;
  static constexpr int32_t kSmallestWindow = 4;
  static constexpr std::size_t kKeptNewest = 2;

  // Off for minutes or bytes of 0 or less; otherwise the smaller of the segments the minutes and
  // the bytes allow (3 MiB each), at least 4, and the byte limit as given.
  static LiveRewindPlan Plan(double minutes, double max_bytes);
  // count × 3000; 0 for a count of 0 or less.
  static int64_t SegmentDurationMs(int64_t count);
  // The sum of the positive "#EXTINF:" durations, in ms, halves rounded to even.
  static int64_t PlaylistDurationMs(std::string_view playlist);
  static int64_t TotalBytes(const std::vector<BufferedSegment>& segments);
  // The oldest segments to delete so that the rest fit `max_bytes`; never the newest two, nothing
  // below 3 segments or for a limit below 1.
  static std::vector<std::string> Overflow(const std::vector<BufferedSegment>& segments, int64_t max_bytes);
};

class PauseBuffer {
 public:
  // minutes × 60000, halves rounded to even; 0 for 0 or less.
  static int64_t TargetMs(double minutes);
  // produced − position (a negative position as 0), never below 0.
  static int64_t BufferMs(int64_t produced_ms, int64_t position_ms);
};

}  // namespace morvanta::live
