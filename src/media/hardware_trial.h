#pragma once
// Trial-opening of a hardware encoder, encoding nothing: whether this computer can use it for a
// 16:9 picture of a given height. An encoder whose only picture formats live in device memory is
// not opened: the trial asks whether a device of that kind opens instead.
#include <array>
#include <string>
#include <vector>

#include "media/option_dictionary.h"

namespace morvanta::media {

class HardwareTrial {
 public:
  // The trial heights, in the order they are tried.
  static constexpr std::array<int, 2> kHeights = {2160, 1080};

  // Opens `encoder` for a (height*16/9, rounded down to even) x height picture at 25 fps with the
  // rung's settings. False when the encoder is missing, does not open, or its device does not
  // open; false as well when the libraries are missing. Options the encoder does not know are
  // left unused and do not fail the trial.
  static bool Works(const std::string& encoder, const std::vector<std::string>& args, int height);
  // A device of DeviceKind(pixel_format) opens on its default device (released at once).
  static bool DeviceReachable(int pixel_format);
  // libav's name of the pixel format, "d3d11" read as "d3d11va"; "" without a descriptor.
  static std::string DeviceKind(int pixel_format);
  // The rung's arguments read in pairs; pairs whose switch does not begin with "-", and "-c:v",
  // "-vf" and "-filter:v", are skipped; the key loses its leading "-" characters.
  static OptionList Settings(const std::vector<std::string>& args);
};

}  // namespace morvanta::media
