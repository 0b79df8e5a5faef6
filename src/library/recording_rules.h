#pragma once
// The pure rules of recordings: file names, final states, what a listing shows, playback offsets
// and retention.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/recording_limits.h"
#include "library/recording_records.h"

namespace morvanta::library {

class RecordingRules {
 public:
  // At most this many characters of the title name a file.
  static constexpr std::size_t kTitleCharacters = 80;

  // "completed" when the file has bytes and was closed cleanly; "failed" otherwise.
  static std::string FinalState(int64_t size_bytes, bool closed_cleanly);
  // "failed" for a "completed" row whose file is gone or empty; otherwise `state` unchanged.
  static std::string StateOnDisk(std::string_view state, int64_t size_on_disk);
  // The title made safe as a file name (control characters, < > : " / \ | ? * and the full stop
  // become blanks; trimmed; cut to 80 characters; "Recording" when nothing is left), a blank,
  // the start in this machine's local time as "yyyy-MM-dd HH-mm", then ".mkv".
  static std::string FileName(std::string_view title, std::chrono::system_clock::time_point started_at);
  // `name` for numbers up to 1; otherwise "<stem> (<number>)<extension>".
  static std::string NumberedFileName(std::string_view name, int32_t number);
  // Where playback of a recording starts: 0 below 1 ms, the request when the playable length is
  // unknown, else never in the last 3 s.
  static int64_t PlaybackOffsetMs(int64_t requested_ms, int64_t playable_ms);
  // The ids retention removes: first those past their age (a time-shift once kept for
  // `timeshift_kept_after_stop`, anything else after `retention_days`), in input order; then,
  // oldest first, finished ones until the total is at or under `max_total_bytes`. A running
  // capture ("recording") never expires, but counts in the total.
  static std::vector<int64_t> Expired(std::span<const RecordingSummary> summaries, int64_t now,
                                      const data::RecordingLimits& limits);
};

}  // namespace morvanta::library
