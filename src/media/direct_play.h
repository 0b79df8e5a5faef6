#pragma once
// Whether a media file already on disk (a finished download) can be handed to the player as it
// is, instead of being copied or converted into HLS.
#include <string>
#include <string_view>

#include "media/client_codecs.h"

namespace morvanta::media {

class DirectPlay {
 public:
  // Not when conversion was asked for; the file's extension must be mp4, m4v, mov or webm (any
  // case); its sound (without profile), when it has one, aac, mp3, opus, vorbis, flac or mp4a; and
  // its picture one the player decodes. The bit depth is not considered.
  static bool Possible(std::string_view path, std::string_view video_codec, std::string_view sound_codec,
                       const ClientCodecs& client, bool transcode);
  // The codec name up to its first "/".
  static std::string WithoutProfile(std::string_view codec);
  // No picture or H.264: yes; HEVC, VP9, AV1: what the player declares; anything else: no.
  static bool CarriesPlayablePicture(std::string_view video_codec, const ClientCodecs& client);
};

}  // namespace morvanta::media
