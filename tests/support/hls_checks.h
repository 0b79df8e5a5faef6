#pragma once
// Checks of a finished HLS session folder, as a player needs it: a clean decode, every segment
// beginning with a key frame, EXTINF values that match the segments and add up to the decoded
// duration, and the end tag. Uses the ffmpeg and ffprobe commands (MediaTool).
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "media/run_handle.h"

namespace morvanta::testing {

struct HlsSegment {
  double extinf = 0;
  std::string name;
};

// Waits until the run has ended; false when it is still running after `limit`.
bool WaitForExit(const media::IMediaProcess& run, std::chrono::seconds limit = std::chrono::seconds(60));

// The whole file as text.
std::string ReadFileText(const std::filesystem::path& file);
// The media segments of a playlist with their EXTINF values, in order.
std::vector<HlsSegment> PlaylistSegments(const std::filesystem::path& playlist);

// The first presentation time and the end (last time plus duration) of the packets of the
// streams `select` names (ffprobe's -select_streams), in seconds.
struct MediaSpan {
  double first = 0, end = 0;
};
MediaSpan PacketSpan(const std::filesystem::path& file, const std::string& select = "v:0");

// Gtest expectations on a finished session folder; `init` is the fMP4 init segment ("" for TS);
// `select` names the stream whose key frames and span are checked.
void ExpectPlayable(const std::filesystem::path& folder, const std::string& playlist, const std::string& init,
                    std::size_t at_least = 2, const std::string& select = "v:0");

// Gtest expectations on the WebVTT rendition of a finished session folder ("stream_0.m3u8" and
// "stream_0_vtt.m3u8"): the same discontinuities as the variant, and every cue segment's
// timestamp map moving the first cue of `source` as far as the segments move its first picture
// (within `tolerance` seconds).
void ExpectAlignedRendition(const std::filesystem::path& folder, const std::filesystem::path& source,
                            double tolerance = 0.002);

}  // namespace morvanta::testing
