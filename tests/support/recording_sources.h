#pragma once
// Sources for the frame grabber and the recording run, made at test time with the ffmpeg command
// and cached like the other media fixtures.
#include <filesystem>

namespace morvanta::testing {

class RecordingSources {
 public:
  // One second of 1920x1080 H.264 at 25 fps, in Matroska.
  static std::filesystem::path Picture1080p();
  // 240x136 H.264, one second, in Matroska.
  static std::filesystem::path Picture240x136();
  // MPEG-TS of 128x72 H.264 + AAC: two seconds, then two more whose clock runs on
  // `jump_seconds` later than it should (forward jump).
  static std::filesystem::path JumpingTs(int jump_seconds);
  // `seconds` of 128x72 H.264 (a key frame every second) + AAC stereo, in MPEG-TS.
  static std::filesystem::path PlainTs(int seconds);
  // Matroska: 128x72 H.264, three AAC sound streams and one SubRip subtitle stream; 2 seconds.
  static std::filesystem::path ThreeSoundsAndSubtitles();
};

}  // namespace morvanta::testing
