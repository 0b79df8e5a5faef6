#pragma once
// The limits of recordings: per-recording and total size, length, retention, and the time-shift
// caps. The defaults are the process-wide values; the stored preferences override three of them.
#include <chrono>
#include <cstdint>
#include <ratio>
#include <string_view>

namespace morvanta::data {

struct RecordingLimits {
  // Time spans are counted in ticks of 100 ns.
  using Span = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

  std::int64_t max_bytes_per_recording = 8'589'934'592;  // 8 GiB
  std::int64_t max_total_bytes = 68'719'476'736;         // 64 GiB
  Span max_duration = std::chrono::hours(6);
  std::int32_t retention_days = 30;
  std::int64_t timeshift_max_bytes = 2'147'483'648;  // 2 GiB
  Span timeshift_max_duration = std::chrono::hours(2);
  Span timeshift_kept_after_stop = std::chrono::hours(1);

  bool operator==(const RecordingLimits&) const = default;

  // The length cap of a run of `kind`: the time-shift cap for exactly "timeshift", else max_duration.
  Span DurationFor(std::string_view kind) const {
    return kind == "timeshift" ? timeshift_max_duration : max_duration;
  }
};

}  // namespace morvanta::data
