#pragma once
// The argument texts of the two source filters of a transcode graph: "buffer" for pictures and
// "abuffer" for sound. Numbers are written with plain ASCII digits whatever the locale.
#include <string>
#include <string_view>

extern "C" {
#include <libavutil/rational.h>
}

namespace morvanta::media {

class FilterChain {
 public:
  // Numerator and denominator both above 0.
  static bool Usable(AVRational value);
  // "num/den" when usable, else `fallback`.
  static std::string Ratio(AVRational value, std::string_view fallback = "");
  // "video_size=WxH:pix_fmt=N:time_base=a/b:pixel_aspect=c/d", then ":frame_rate=e/f" only when
  // the frame rate is usable. An unusable time base reads "1/90000", an unusable aspect "0/1".
  static std::string VideoSource(int width, int height, int pixel_format, AVRational time_base,
                                 AVRational sample_aspect, AVRational frame_rate);
  // "time_base=a/b:sample_rate=R:sample_fmt=F:channel_layout=L"; an unusable time base reads
  // "1/<sample rate>".
  static std::string AudioSource(AVRational time_base, int sample_rate, std::string_view sample_format_name,
                                 std::string_view channel_layout_name);
};

}  // namespace morvanta::media
