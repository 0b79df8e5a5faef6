#pragma once
// What a transcode run is asked to do: the source, session folder and HLS shape, the picture's
// rung, and whether the sound is copied instead of converted.
#include <string>

#include "media/encoder_rung.h"
#include "media/remux_plan.h"

namespace morvanta::media {

struct EncodePlan {
  RemuxPlan output;
  EncoderRung video;
  bool copy_audio = false;

  bool operator==(const EncodePlan&) const = default;
  // "EncodePlan { Output = RemuxPlan { ... }, Video = EncoderRung { ... }, CopyAudio = False }".
  std::string ToString() const;
};

}  // namespace morvanta::media
