#pragma once
// The transcode run into HLS: the picture is decoded, filtered and encoded with the rung's H.264
// encoder (or copied), the sound decoded, resampled and encoded as AAC (or copied), into libav's
// "hls" muxer in the plan's session folder, on a thread of its own, with the same folder layout as
// the copy run. Like the copy run it never throws to its owner: it ends with an FFmpegError and
// an exit code (0 for a clean end, the source's end or a stop; 1 otherwise). Failures that
// concern the video encoder are marked about_video_encoder (opening and filter failures made
// Unsupported), those of the subtitle about_subtitles, a header failure about_output_header, so
// that an opening can move to its next rung.
//
// Its lookup of what an encoder accepts is shared with the hardware trial.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/encode_plan.h"
#include "media/hls_run.h"
#include "media/libav.h"

namespace morvanta::media {

// Which of an encoder's own lists to read.
enum class CodecConfig { PixelFormat, SampleFormat, SampleRate };

class EncodeRun final : public HlsRunHandle {
 public:
  // The run's thread is joined this long at most by KillTree and Dispose.
  static constexpr int kJoinTimeoutMs = 4000;
  // The muxer's maximum delay, in microseconds.
  static constexpr int kMuxingDelay = 700000;
  // Seconds between key frames.
  static constexpr int kKeyFrameSeconds = 3;

  // Creates the run (the next id of transcode runs), starts its thread "encode-<id>" and returns
  // at once.
  static std::shared_ptr<EncodeRun> Begin(EncodePlan plan);

  // The pixel formats, sample formats or sample rates `codec` lists, up to the list's terminator
  // (AV_PIX_FMT_NONE, AV_SAMPLE_FMT_NONE, 0). Empty when the codec states no limit.
  static std::vector<int> Supported(const AVCodec* codec, CodecConfig configuration);
  // libav's description of a channel layout ("stereo", "5.1(side)"); "stereo" when it has none.
  static std::string LayoutName(const AVChannelLayout& layout);
  struct State;

 private:
  explicit EncodeRun(std::shared_ptr<State> state);
};

}  // namespace morvanta::media
