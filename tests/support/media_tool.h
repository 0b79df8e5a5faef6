#pragma once
// Runs the ffmpeg and ffprobe commands against files a test produced, and reads what they say.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morvanta::testing {

struct ToolResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error, interleaved
  double wall_seconds = 0;
  double cpu_seconds = 0;  // user and system
  long peak_kb = 0;        // peak resident set size
};

struct ProbedPacket {
  int stream = -1;
  std::optional<double> pts, dts;  // seconds; none for "N/A"
  double duration = 0;
  bool key = false;
};

class MediaTool {
 public:
  // Runs `arguments` (the program first, found on PATH) and waits for it; with its time and peak
  // memory.
  static ToolResult Run(const std::vector<std::string>& arguments);
  // Every packet of `path` (or of the streams `select` names, as ffprobe's -select_streams), in
  // file order.
  static std::vector<ProbedPacket> Packets(const std::filesystem::path& path, const std::string& select = "");
  // ffprobe's value of one stream entry (such as "codec_tag_string") of the first stream `select`
  // names.
  static std::string StreamEntry(const std::filesystem::path& path, const std::string& select, const std::string& entry);
  // What `ffmpeg -v error -i <path> -f null -` prints; "" for a clean decode.
  static std::string DecodeErrors(const std::filesystem::path& path);
};

}  // namespace morvanta::testing
