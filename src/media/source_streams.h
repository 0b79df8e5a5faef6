#pragma once
// The kinds of a source's streams and what the runs learn from them: the full stream list a run
// reports as its tracks, and the codec facts of the streams it carries.
#include <string>
#include <string_view>
#include <vector>

#include "media/libav.h"
#include "media/media_info.h"
#include "media/source_probe.h"

namespace morvanta::media {

// libav's media type of a stream: video, audio, subtitle, anything else.
enum class TrackKind { Video, Audio, Subtitle, Other };

class SourceStreams {
 public:
  static TrackKind Kind(AVMediaType type);
  // One kind per source stream, in stream order.
  static std::vector<TrackKind> Kinds(const AVFormatContext* source);
  // Whether any selected stream index is a picture / sound stream.
  static bool CarriesVideo(const AVFormatContext* source, const std::vector<int>& selected);
  static bool CarriesSound(const AVFormatContext* source, const std::vector<int>& selected);
  // One entry per source stream: media type name, lower-case codec name, "language" and "title"
  // tags; profile empty, depth, channels and height 0.
  static std::vector<MediaStreamInfo> Everything(const AVFormatContext* source);
  // The value of the first metadata entry whose key equals `key` in any letter case (made valid
  // UTF-8), or "".
  static std::string Tag(const AVDictionary* metadata, const char* key);
  // The selected streams in selection order: the first picture's codec, height and bit depth; one
  // "codec" or "codec/profile" entry per sound stream; the largest channel count.
  static ProbeResult Describe(const AVFormatContext* source, const std::vector<int>& selected);
  // libav's profile name in lower case; "" for the unknown profile or one libav cannot name.
  static std::string Profile(AVCodecID codec, int profile);
  // The codec's name in lower case; "" when libav has no descriptor for it.
  static std::string CodecName(AVCodecID codec);
};

}  // namespace morvanta::media
