/*
 * Pure rules that turn a wanted encoder setting into one that can be used. Unusable input gives a
 * neutral answer (0, the fallback or AV_PIX_FMT_NONE) instead of an error. The Choose methods
 * share one pattern: an empty list means no limit, a listed wish is kept, and otherwise something
 * from the list is returned. No state is kept between calls.
 */
#include "media/encode_settings.h"

#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "media/ffmpeg_runtime.h"

namespace morvanta::media {
namespace {

bool IsSettingSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool Usable(AVRational rate) { return rate.num > 0 && rate.den > 0; }

}  // namespace

int64_t EncodeSettings::AudioBitrateFor(int channels) {
  // The steps meet without a drop: 2 channels give 192000 and 4 give 384000, the value that 5 and
  // more keep.
  if (channels <= 0) return 256000;
  if (channels == 1) return 128000;
  if (channels <= 4) return 96000LL * channels;
  return 384000;
}

int EncodeSettings::KeyFrameEvery(AVRational frame_rate, int seconds) {
  if (seconds <= 0 || !Usable(frame_rate)) return 0;
  const double rate = static_cast<double>(frame_rate.num) / frame_rate.den;
  if (std::isnan(rate) || rate <= 0 || rate > 1000) return 0;
  // nearbyint rounds in the current mode, which is to nearest with halves to even.
  const double frames = std::nearbyint(rate * seconds);
  // 24000/1001 fps over 3 seconds is 71.93, so 72 frames; 5/2 fps over 1 second is 2.5, which
  // rounds to the even 2. One frame in 10 seconds over 3 seconds rounds to 0 and is raised to 1,
  // since 0 means no interval was chosen.
  return std::max(1, static_cast<int>(frames));
}

int64_t EncodeSettings::Rate(std::string_view text) {
  if (text.empty()) return 0;
  int64_t multiplier = 1;
  const char last = text.back();
  if (last == 'k' || last == 'K') multiplier = 1000;
  if (last == 'm' || last == 'M') multiplier = 1000000;
  if (multiplier != 1) text.remove_suffix(1);
  while (!text.empty() && IsSettingSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSettingSpace(text.back())) text.remove_suffix(1);
  // from_chars does not accept a leading plus sign, so it is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "1.5M" stops at the point and gives 0, as does a lone "k".
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return 0;
  // Dividing the limit first keeps the multiplication below from overflowing.
  if (std::abs(value) > std::numeric_limits<int64_t>::max() / multiplier) return 0;
  return value * multiplier;
}

AVRational EncodeSettings::TimeBase(AVRational frame_rate, AVRational fallback) {
  return Usable(frame_rate) ? AVRational{frame_rate.den, frame_rate.num} : fallback;
}

int EncodeSettings::ChoosePixelFormat(const std::vector<int>& supported, int wanted,
                                      const std::function<bool(int)>& avoid) {
  if (supported.empty() || std::find(supported.begin(), supported.end(), wanted) != supported.end()) return wanted;
  // Reached only when the wish is not listed; if `avoid` rejects the whole list, the first entry
  // is still returned.
  for (int format : supported)
    if (!avoid(format)) return format;
  return supported.front();
}

int EncodeSettings::ChooseSampleFormat(const std::vector<int>& supported, int wanted) {
  if (supported.empty() || std::find(supported.begin(), supported.end(), wanted) != supported.end()) return wanted;
  return supported.front();
}

int EncodeSettings::ChooseSampleRate(const std::vector<int>& supported, int wanted) {
  if (supported.empty() || std::find(supported.begin(), supported.end(), wanted) != supported.end()) return wanted;
  int best = supported.front();
  // The strict comparison keeps the earlier rate on a tie: 40000 against {48000, 32000} gives
  // 48000. Widening to 64 bits keeps the subtraction from overflowing.
  for (int rate : supported)
    if (std::llabs(static_cast<int64_t>(rate) - wanted) < std::llabs(static_cast<int64_t>(best) - wanted)) best = rate;
  return best;
}

FFmpegError EncodeSettings::Unavailable(FFmpegError error) {
  // This covers Timeout and SourceUnreachable too, so Retryable() is false afterwards.
  if (error.failure != FFmpegFailure::None) error.failure = FFmpegFailure::Unsupported;
  return error;
}

bool EncodeSettings::Accelerated(int pixel_format) {
  const AVPixFmtDescriptor* descriptor =
      FFmpegRuntime::Api().av_pix_fmt_desc_get(static_cast<AVPixelFormat>(pixel_format));
  return descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0;
}

int EncodeSettings::HardwareFormat(std::string_view kind) {
  if (kind == "vaapi") return AV_PIX_FMT_VAAPI;
  if (kind == "qsv") return AV_PIX_FMT_QSV;
  if (kind == "cuda") return AV_PIX_FMT_CUDA;
  if (kind == "videotoolbox") return AV_PIX_FMT_VIDEOTOOLBOX;
  if (kind == "d3d11va") return AV_PIX_FMT_D3D11;
  return AV_PIX_FMT_NONE;
}

}  // namespace morvanta::media
