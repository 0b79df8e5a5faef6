#pragma once
// A ladder rung's picture arguments in parsed form ("-c:v libx264 -preset veryfast -b:v 3M"),
// what the transcode run works from.
#include <cstdint>
#include <string>
#include <vector>

#include "media/option_dictionary.h"

namespace morvanta::media {

struct EncoderRung {
  std::string name;             // "-c:v": the encoder, "copy" for a stream copy, "" when not given
  OptionList options;           // every other switch without its "-", with its value, in order
  int64_t bitrate = 0;          // "-b:v" in bits per second; 0 when not given or not readable
  std::string hardware_kind;    // "vaapi" when "-vaapi_device" was given
  std::string hardware_device;  // the value of "-vaapi_device"
  std::string chain = "null";   // "-vf": the picture filter chain; "null" passes pictures through

  bool Hardware() const { return !hardware_kind.empty(); }
  bool Named() const { return !name.empty(); }
  bool Encodes() const { return !name.empty() && name != "copy"; }

  bool operator==(const EncoderRung&) const = default;
  // "EncoderRung { Name = ..., Options = [key=value ...], Bitrate = ..., HardwareKind = ...,
  // HardwareDevice = ..., Chain = ..., Hardware = True, Named = True, Encodes = True }".
  std::string ToString() const;

  // Walks the list: entries not beginning with "-" and a switch in the last position are
  // skipped; every other switch takes the next entry as its value. "-c:v", "-b:v",
  // "-vaapi_device" and "-vf" keep their last value; other switches are appended each time.
  static EncoderRung From(const std::vector<std::string>& args);
};

}  // namespace morvanta::media
