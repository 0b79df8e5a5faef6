/*
 * Checks finished HLS output by reading its playlists as text and measuring the media with
 * MediaTool. PlaylistSegments supplies names and declared lengths, the names are resolved against
 * the session folder, and the packet times of those files are held against the playlist.
 * WaitForExit comes first, since the checks expect files that no longer change. A failed ASSERT
 * leaves only the function it stands in, so the calling test carries on.
 */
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

// Polls every 5 ms on the steady clock, which changes to the system time don't move. The exit is
// tested before the deadline, so a run found ended counts as ended even past the limit.
bool WaitForExit(const media::IMediaProcess& run, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!run.HasExited()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A file that can't be opened reads as empty text, so a missing playlist shows up in the callers
// as one without segments.
std::string ReadFileText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<HlsSegment> PlaylistSegments(const fs::path& playlist) {
  std::vector<HlsSegment> segments;
  std::istringstream lines(ReadFileText(playlist));
  std::string line;
  // A negative value means that no EXTINF is waiting for its segment name.
  double pending = -1;
  while (std::getline(lines, line)) {
    if (line.rfind("#EXTINF:", 0) == 0) {
      // stod stops at the comma, so "#EXTINF:6.006," gives 6.006. Other tags between this line and
      // the name are skipped.
      pending = std::stod(line.substr(8));
    } else if (pending >= 0 && !line.empty() && line[0] != '#') {
      segments.push_back({pending, line});
      pending = -1;
    }
  }
  return segments;
}

MediaSpan PacketSpan(const fs::path& file, const std::string& select) {
  // Starts inside out so that the first timed packet sets both ends. With no timed packet the span
  // stays 1e9 to -1e9.
  MediaSpan span{1e9, -1e9};
  for (const ProbedPacket& packet : MediaTool::Packets(file, select)) {
    if (!packet.pts) continue;
    span.first = std::min(span.first, *packet.pts);
    // Packets come in decode order, so the last one read need not be the last one shown; hence the
    // maximum over all of them.
    span.end = std::max(span.end, *packet.pts + packet.duration);
  }
  return span;
}

namespace {

// A segment as a file ffprobe can read alone: fMP4 segments get the init segment in front.
fs::path Readable(const fs::path& folder, const std::string& segment, const std::string& init, const fs::path& scratch) {
  if (init.empty()) return folder / segment;
  const fs::path joined = scratch / (segment + ".mp4");
  // Both streams are temporaries that close at the end of the statement, so the joined file is
  // complete before it is probed.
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
  // Holds the joined fMP4 files and has to outlive the loop that probes them.
  TempFolder scratch;
  double total = 0;
  std::optional<double> previous_start;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const fs::path file = Readable(folder, segments[i].name, init, scratch.Path());
    const auto packets = MediaTool::Packets(file, select);
    ASSERT_FALSE(packets.empty()) << segments[i].name;
    // A player may start or seek at a segment boundary, and can decode from there only if a key
    // frame comes first.
    EXPECT_TRUE(packets.front().key) << segments[i].name << " does not begin with a key frame";
    const double start = PacketSpan(file, select).first;
    if (previous_start) {
      // A segment's declared length must match the distance to the next start: starts at 0 and 6.0
      // with EXTINF 6.006 differ by 0.006 and pass. The last segment has no successor, so only the
      // sum below covers it.
      EXPECT_NEAR(start - *previous_start, segments[i - 1].extinf, 0.1) << segments[i].name;
    }
    previous_start = start;
    total += segments[i].extinf;
  }
  const MediaSpan whole = PacketSpan(list, select);
  EXPECT_NEAR(total, whole.end - whole.first, 0.1);
}

namespace {

// For each segment of `playlist`, whether a discontinuity tag comes before it.
std::vector<bool> DiscontinuityMarks(const std::string& playlist) {
  std::vector<bool> marks;
  bool pending = false;
  std::istringstream lines(playlist);
  for (std::string line; std::getline(lines, line);) {
    if (line == "#EXT-X-DISCONTINUITY") pending = true;
    if (!line.starts_with("#EXTINF")) continue;
    // The mark goes to the next segment only: EXTINF, DISCONTINUITY, EXTINF gives {false, true}.
    marks.push_back(pending);
    pending = false;
  }
  return marks;
}

// "MM:SS.mmm" or "HH:MM:SS.mmm" in seconds.
double CueSeconds(const std::string& time) {
  double seconds = 0;
  std::istringstream parts(time);
  // Each part shifts the earlier ones by 60, so "01:02.500" is 1 * 60 + 2.5 = 62.5 with or without
  // hours.
  for (std::string part; std::getline(parts, part, ':');) seconds = seconds * 60 + std::stod(part);
  return seconds;
}

}  // namespace

void ExpectAlignedRendition(const fs::path& folder, const fs::path& source, double tolerance) {
  const auto marks = DiscontinuityMarks(ReadFileText(folder / "stream_0.m3u8"));
  ASSERT_FALSE(marks.empty());
  EXPECT_EQ(DiscontinuityMarks(ReadFileText(folder / "stream_0_vtt.m3u8")), marks);
  const std::string prefix = "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:";
  std::optional<long> mpegts;
  for (const auto& segment : PlaylistSegments(folder / "stream_0_vtt.m3u8")) {
    const std::string cues = ReadFileText(folder / segment.name);
    ASSERT_TRUE(cues.starts_with(prefix)) << segment.name << ":\n" << cues;
    const long value = std::stol(cues.substr(prefix.size()));
    // The 20 characters after the number, line break included, must map to local time zero, so the
    // map is a plain offset.
    EXPECT_EQ(cues.substr(prefix.size() + std::to_string(value).size(), 20), ",LOCAL:00:00:00.000\n") << cues;
    if (mpegts) {
      // One map value has to hold for all cue segments, which is why a single mpegts serves the
      // comparison below.
      EXPECT_EQ(value, *mpegts);
    }
    mpegts = value;
  }
  ASSERT_TRUE(mpegts);
  // The first cue and the first picture move by the same amount from the source's clock to the
  // player's: the cue by its WebVTT time plus the map, the picture by its MPEG-TS time.
  std::optional<double> cue;
  // The first segments may hold no cue, so the search goes on until one has an arrow line.
  for (const auto& segment : PlaylistSegments(folder / "stream_0_vtt.m3u8")) {
    std::istringstream lines(ReadFileText(folder / segment.name));
    for (std::string line; !cue && std::getline(lines, line);)
      if (const auto arrow = line.find(" --> "); arrow != std::string::npos) cue = CueSeconds(line.substr(0, arrow));
    if (cue) break;
  }
  ASSERT_TRUE(cue) << "no cue in the rendition";
  const auto source_cues = MediaTool::Packets(source, "s:0");
  const auto source_pictures = MediaTool::Packets(source, "v:0");
  const auto pictures = MediaTool::Packets(folder / PlaylistSegments(folder / "stream_0.m3u8").front().name, "v:0");
  ASSERT_FALSE(source_cues.empty());
  ASSERT_FALSE(source_pictures.empty());
  ASSERT_FALSE(pictures.empty());
  // MPEG-TS time runs at 90000 ticks a second. With map 126000, a cue at 2.0 in both source and
  // rendition has moved by 1.4 s, and a first picture going from 0 to 1.4 agrees.
  EXPECT_NEAR(*cue + *mpegts / 90000.0 - *source_cues.front().pts, *pictures.front().pts - *source_pictures.front().pts,
              tolerance);
}

}  // namespace morvanta::testing
