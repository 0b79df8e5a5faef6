#pragma once
// What one playback attempt asks of a run into HLS: what to read, where to write and which HLS
// shape to produce. A plain value: copy it and change members to vary an attempt.
#include <cstddef>
#include <cstdint>
#include <string>

namespace morvanta::media {

struct RemuxPlan {
  std::string url;                // a provider address or an absolute local path
  std::string session_directory;  // created by the run before the muxer starts
  std::string segment_type;       // "fmp4" for fragmented MP4 segments; anything else gives MPEG-TS
  int64_t offset_ms = 0;          // where to start in the source; below 1 = from the start
  int32_t audio_index = -1;       // rank among the sound streams; negative = the first
  bool live = false;
  int32_t rewind_segment_count = 0;  // segments a live sliding window keeps
  std::string user_agent;            // sent to an HTTP source; "" sends none
  int32_t subtitle_index = -1;       // rank among the subtitle streams to carry as WebVTT; negative = none

  bool operator==(const RemuxPlan&) const = default;

  bool Fmp4() const { return segment_type == "fmp4"; }  // exact comparison
  bool Subtitles() const { return subtitle_index >= 0; }
  bool SlidingWindow() const { return live && rewind_segment_count > 0; }
  bool OverHttp() const;

  // "RemuxPlan { Url = ..., ..., OverHttp = True }": every member, computed ones last; an address
  // in its log form, so that the text may be logged.
  std::string ToString() const;
};

struct RemuxPlanHash {
  std::size_t operator()(const RemuxPlan& plan) const;
};

}  // namespace morvanta::media
