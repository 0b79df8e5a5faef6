#pragma once
// What one playback attempt asks of the media engine: the source, session folder and HLS shape,
// how the picture is handled, and whether the sound may be copied as it is.
#include <string>

#include "media/encoder_rung.h"
#include "media/remux_plan.h"

namespace morvanta::media {

struct MediaJob {
  RemuxPlan output;
  EncoderRung video;        // a rung that does not encode copies the picture
  bool copy_audio = false;  // the sound may be stream-copied

  bool Encodes() const { return video.Encodes(); }
  bool CopiesEverything() const { return !Encodes() && copy_audio; }
  const std::string& Directory() const { return output.session_directory; }

  bool operator==(const MediaJob&) const = default;
  // "MediaJob { Output = RemuxPlan { ... }, Video = EncoderRung { ... }, CopyAudio = True,
  // Encodes = False, CopiesEverything = True, Directory = ... }".
  std::string ToString() const;
};

}  // namespace morvanta::media
