#pragma once
// The budget of one inspection: a wall-clock limit (also libav's I/O time-out) and how much of
// the source libav may read to learn its streams.
#include <chrono>
#include <cstdint>

namespace morvanta::media {

struct MediaInspection {
  std::chrono::milliseconds budget{0};
  int64_t analyze_microseconds = 0;  // libav's "analyzeduration"; 0 = libav's default
  int64_t probe_bytes = 0;           // libav's "probesize"; 0 = libav's default
  // When the container states no duration, read the packets at the end of a local file and take
  // the last timestamp it holds (a file whose writer was killed before it finished).
  bool length_from_packets = false;

  bool operator==(const MediaInspection&) const = default;

  // Network sources: 12 s, 3,000,000 microseconds of analysis, 5,000,000 bytes.
  static MediaInspection Network() { return {std::chrono::seconds(12), 3'000'000, 5'000'000}; }
  // Local files: 10 s with libav's default analysis.
  static MediaInspection LocalFile() { return {std::chrono::seconds(10), 0, 0}; }
  // Recordings: a local file whose length, when the container does not state it, is read from
  // its last timestamps; 30 s.
  static MediaInspection RecordedFile() { return {std::chrono::seconds(30), 0, 0, true}; }
};

}  // namespace morvanta::media
