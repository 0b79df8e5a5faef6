#pragma once
// The long sources of the media benchmarks, made once with the ffmpeg command and kept beside the
// benchmark program: ten minutes of 1920x1080 25 fps H.264 (about 6 Mb/s) with AAC stereo in
// Matroska, and a copy of its first minute.
#include <filesystem>

namespace morvanta::testing {

class BenchSources {
 public:
  // The folder beside the running program that holds them.
  static std::filesystem::path Folder();
  // The ten-minute file (`whole`) or its first minute. Exits the process when ffmpeg fails.
  static std::filesystem::path TenMinutes1080p(bool whole = true);
};

}  // namespace morvanta::testing
