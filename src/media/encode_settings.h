#pragma once
// The rules that choose an encoder's bit rates, key-frame interval, time base and formats, shared
// by the transcode run and the hardware trial.
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "media/ffmpeg_error.h"
#include "media/libav.h"

namespace morvanta::media {

class EncodeSettings {
 public:
  // Bits per second: 256000 for an unknown count, 128000 mono, 96000 per channel for 2 to 4,
  // 384000 for 5 and more.
  static int64_t AudioBitrateFor(int channels);
  // Frames between key frames for `seconds` at `frame_rate`, rounded half to even and at least 1;
  // 0 (the encoder keeps its own) for an unusable rate (not above 0 or above 1000 per second) or
  // seconds not above 0.
  static int KeyFrameEvery(AVRational frame_rate, int seconds);
  // "6M" -> 6000000, "128k" -> 128000, "500" -> 500; 0 for empty or unreadable text.
  static int64_t Rate(std::string_view text);
  // The inverse of a usable frame rate, else `fallback`.
  static AVRational TimeBase(AVRational frame_rate, AVRational fallback);
  // `wanted` when the encoder takes anything or lists it; else its first format that is not to be
  // avoided; else its first format.
  static int ChoosePixelFormat(const std::vector<int>& supported, int wanted, const std::function<bool(int)>& avoid);
  // `wanted` when the encoder takes anything or lists it; else its first format.
  static int ChooseSampleFormat(const std::vector<int>& supported, int wanted);
  // `wanted` when the encoder takes anything or lists it; else the closest listed rate, the
  // earlier one on a tie.
  static int ChooseSampleRate(const std::vector<int>& supported, int wanted);
  // A failure marked Unsupported (code, detail and flags kept), so that an opening moves past the
  // attempt; success and Unsupported pass unchanged.
  static FFmpegError Unavailable(FFmpegError error);
  // The pixel format lives in hardware memory.
  static bool Accelerated(int pixel_format);
  // The pixel format of a hardware kind ("vaapi", "qsv", "cuda", "videotoolbox", "d3d11va");
  // AV_PIX_FMT_NONE for anything else.
  static int HardwareFormat(std::string_view kind);
};

}  // namespace morvanta::media
