#pragma once
// One small still picture of a source: opens it, decodes the first video picture it can, scales
// it to at most 320 pixels wide and encodes it as one JPEG, within the caller's time budget.
// Used for the pictures of live channels and of running playback sessions.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "media/libav.h"
#include "media/option_dictionary.h"

namespace morvanta::media {

class IFrameGrabber {
 public:
  virtual ~IFrameGrabber() = default;
  // The JPEG bytes of the first picture of `url`, or none when no picture could be made (the
  // source would not open, carries no video, the budget ran out, ...). Blocks the calling thread
  // for about the budget at most. Throws host::OperationCancelled when `cancel` had fired before
  // the grab began (a later cancellation gives none), and FFmpegException (RuntimeMissing) when
  // the FFmpeg libraries are missing.
  virtual std::optional<std::vector<uint8_t>> Grab(const std::string& url, std::chrono::milliseconds budget,
                                                   std::stop_token cancel) = 0;
};

class FrameGrabber final : public IFrameGrabber {
 public:
  static constexpr int kMaxWidth = 320;
  static constexpr int kMaxPackets = 900;
  // A fixed quantiser scale of 6 (6 × FF_QP2LAMBDA).
  static constexpr int kQuality = 708;

  std::optional<std::vector<uint8_t>> Grab(const std::string& url, std::chrono::milliseconds budget,
                                           std::stop_token cancel) override;

  // The grab itself, on the calling thread: prints "[preview] the channel would not open: …" or
  // "[preview] the channel said nothing about itself: …" when the source fails that far.
  static std::optional<std::vector<uint8_t>> Take(const std::string& url, std::chrono::milliseconds budget,
                                                  std::stop_token cancel);
  // One decoded picture as a JPEG of Shrink's size; none when any step fails.
  static std::optional<std::vector<uint8_t>> Encode(const AVFrame* picture);
  // At most 320 wide, the height in proportion (halves rounded to even), both even and at least
  // 2; (0, 0) when either is 0 or negative.
  static std::pair<int, int> Shrink(int width, int height);
  // The encoder's first pixel format; yuvj420p when it lists none.
  static AVPixelFormat PictureFormat(const AVCodec* encoder);
  // "rw_timeout" 8 s, "user_agent" "Morvanta", "tls_verify" "1", in that order.
  static const OptionList& InputOptions();
};

}  // namespace morvanta::media
