#pragma once
// The transcode run into HLS. Its lookup of what an encoder accepts is shared with the hardware
// trial.
#include <vector>

#include "media/libav.h"

namespace morvanta::media {

// Which of an encoder's own lists to read.
enum class CodecConfig { PixelFormat, SampleFormat, SampleRate };

class EncodeRun {
 public:
  // The pixel formats, sample formats or sample rates `codec` lists, up to the list's terminator
  // (AV_PIX_FMT_NONE, AV_SAMPLE_FMT_NONE, 0). Empty when the codec states no limit.
  static std::vector<int> Supported(const AVCodec* codec, CodecConfig configuration);
};

}  // namespace morvanta::media
