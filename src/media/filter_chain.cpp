/*
 * Builds the option texts of the buffer and abuffer source filters by plain concatenation, keeping
 * no state and reporting no errors. Both builders pass their rationals through Ratio, so a value
 * with a zero or negative part is replaced by a fallback before it reaches the text.
 */
#include "media/filter_chain.h"

namespace morvanta::media {

bool FilterChain::Usable(AVRational value) { return value.num > 0 && value.den > 0; }

std::string FilterChain::Ratio(AVRational value, std::string_view fallback) {
  if (!Usable(value)) return std::string(fallback);
  return std::to_string(value.num) + "/" + std::to_string(value.den);
}

std::string FilterChain::VideoSource(int width, int height, int pixel_format, AVRational time_base,
                                     AVRational sample_aspect, AVRational frame_rate) {
  std::string text = "video_size=" + std::to_string(width) + "x" + std::to_string(height) +
                     ":pix_fmt=" + std::to_string(pixel_format) + ":time_base=" + Ratio(time_base, "1/90000") +
                     ":pixel_aspect=" + Ratio(sample_aspect, "0/1");
  if (Usable(frame_rate)) text += ":frame_rate=" + Ratio(frame_rate);
  return text;
}

std::string FilterChain::AudioSource(AVRational time_base, int sample_rate, std::string_view sample_format_name,
                                     std::string_view channel_layout_name) {
  const std::string rate = std::to_string(sample_rate);
  // With a sample rate of 48000 and a time base of 0/1 the text starts "time_base=1/48000", one
  // tick per sample.
  std::string text = "time_base=" + Ratio(time_base, "1/" + rate) + ":sample_rate=" + rate + ":sample_fmt=";
  text += sample_format_name;
  text += ":channel_layout=";
  text += channel_layout_name;
  return text;
}

}  // namespace morvanta::media
