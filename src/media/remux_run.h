#pragma once
// A copy of a source into HLS without decoding: one picture stream and one sound stream (and,
// when asked, one text subtitle stream converted to WebVTT) copied into libav's "hls" muxer in the
// plan's session folder, on a thread of its own, until the source ends, the run is stopped or an
// error occurs. The run never throws to its owner: it ends with an FFmpegError and an exit code
// (0 for a clean end, the source's end or a stop; 1 otherwise). The session folder and its files
// are left in place.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/ffmpeg_log_buffer.h"
#include "media/hls_run.h"
#include "media/option_dictionary.h"
#include "media/remux_plan.h"
#include "media/stream_choice.h"

namespace morvanta::media {

class RemuxRun final : public HlsRunHandle, public StreamChoice {
 public:
  // The run's thread is joined this long at most by KillTree and Dispose.
  static constexpr int kJoinTimeoutMs = 4000;
  // The muxer's maximum delay, in microseconds.
  static constexpr int kMuxingDelay = 700000;

  // Creates the run (the next id of copy runs), starts its thread "remux-<id>" and returns at once.
  static std::shared_ptr<RemuxRun> Begin(RemuxPlan plan);

  // With tracing on and keys left unused in `options`, adds
  // "[remux] <what> options not recognised: <keys>" to `log`.
  static void Report(const OptionDictionary& options, std::string_view what, FFmpegLogBuffer& log);

  struct State;

 private:
  explicit RemuxRun(std::shared_ptr<State> state);
};

}  // namespace morvanta::media
