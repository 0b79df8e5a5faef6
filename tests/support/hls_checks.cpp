#include "hls_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "media_tool.h"
#include "temp_folder.h"

namespace morvanta::testing {
namespace fs = std::filesystem;

bool WaitForExit(const media::IMediaProcess& run, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!run.HasExited()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string ReadFileText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<HlsSegment> PlaylistSegments(const fs::path& playlist) {
  std::vector<HlsSegment> segments;
  std::istringstream lines(ReadFileText(playlist));
  std::string line;
  double pending = -1;
  while (std::getline(lines, line)) {
    if (line.rfind("#EXTINF:", 0) == 0) {
      pending = std::stod(line.substr(8));
    } else if (pending >= 0 && !line.empty() && line[0] != '#') {
      segments.push_back({pending, line});
      pending = -1;
    }
  }
  return segments;
}

MediaSpan PacketSpan(const fs::path& file, const std::string& select) {
  MediaSpan span{1e9, -1e9};
  for (const ProbedPacket& packet : MediaTool::Packets(file, select)) {
    if (!packet.pts) continue;
    span.first = std::min(span.first, *packet.pts);
    span.end = std::max(span.end, *packet.pts + packet.duration);
  }
  return span;
}

namespace {

// A segment as a file ffprobe can read alone: fMP4 segments get the init segment in front.
fs::path Readable(const fs::path& folder, const std::string& segment, const std::string& init, const fs::path& scratch) {
  if (init.empty()) return folder / segment;
  const fs::path joined = scratch / (segment + ".mp4");
  std::ofstream(joined, std::ios::binary) << ReadFileText(folder / init) << ReadFileText(folder / segment);
  return joined;
}

}  // namespace

void ExpectPlayable(const fs::path& folder, const std::string& playlist, const std::string& init,
                    std::size_t at_least, const std::string& select) {
  const fs::path list = folder / playlist;
  EXPECT_EQ(MediaTool::DecodeErrors(list), "");
  const std::string text = ReadFileText(list);
  EXPECT_TRUE(text.ends_with("#EXT-X-ENDLIST\n")) << text;
  const auto segments = PlaylistSegments(list);
  ASSERT_GE(segments.size(), at_least) << text;
  TempFolder scratch;
  double total = 0;
  std::optional<double> previous_start;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const fs::path file = Readable(folder, segments[i].name, init, scratch.Path());
    const auto packets = MediaTool::Packets(file, select);
    ASSERT_FALSE(packets.empty()) << segments[i].name;
    EXPECT_TRUE(packets.front().key) << segments[i].name << " does not begin with a key frame";
    const double start = PacketSpan(file, select).first;
    if (previous_start) {
      EXPECT_NEAR(start - *previous_start, segments[i - 1].extinf, 0.1) << segments[i].name;
    }
    previous_start = start;
    total += segments[i].extinf;
  }
  const MediaSpan whole = PacketSpan(list, select);
  EXPECT_NEAR(total, whole.end - whole.first, 0.1);
}

}  // namespace morvanta::testing
