#pragma once
// What an inspection learned about a source: its duration and its streams, with the facts the
// codec ladder, track lists and recordings read from them.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvanta::media {

struct MediaStreamInfo {
  std::string kind;      // libav's media type name: "video", "audio", "subtitle", ...; "" when none
  std::string codec;     // the codec descriptor's name (h264, aac, ...); "" when unknown
  std::string profile;   // libav's profile name (LC, Main 10, ...); "" when none
  std::string language;  // the "language" tag; "" when absent
  std::string title;     // the "title" tag; "" when absent
  int32_t bit_depth = 0;  // video: depth of the pixel format's first component; else 0
  int32_t channels = 0;   // audio: channel count; else 0
  int32_t height = 0;     // video: picture height; else 0

  bool operator==(const MediaStreamInfo&) const = default;
};

struct MediaInfo {
  int64_t duration_ms = 0;  // 0 when libav does not know it
  std::vector<MediaStreamInfo> streams;  // in the container's order

  bool operator==(const MediaInfo&) const = default;

  // The largest channel count among "audio" streams; 0 without audio.
  int32_t AudioChannels() const;
  // The height of the first "video" stream with a positive height; 0 when none.
  int32_t VideoHeight() const;
  // The bit depth of the first "video" stream with a positive depth; 0 when none.
  int32_t VideoBitDepth() const;
  // The lower-cased codec of the first "video" stream that names one; "" when none.
  std::string VideoCodec() const;
  // Per "audio" stream in order: the lower-cased codec, plus "/" and the lower-cased profile when
  // there is one (aac/lc, eac3).
  std::vector<std::string> AudioCodecs() const;
  // {"audio_tracks": [...], "subtitle_tracks": [...]}: one object per audio or subtitle stream,
  // in stream order, with "index" (position within its own array), "language", "codec" (upper
  // case) and "title".
  nlohmann::ordered_json Tracks() const;

  // Microseconds to whole milliseconds; 0 for libav's "no timestamp" value and anything below 1.
  static int64_t Milliseconds(int64_t microseconds);
};

}  // namespace morvanta::media
