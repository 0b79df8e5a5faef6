/*
 * Turns a flat list of switches into the fields of a rung, and prints a rung as one line of text.
 * "-c:v libx264 -preset veryfast -b:v 3M" gives the name libx264, the option preset=veryfast and
 * the bit rate 3000000.
 */
#include "media/encoder_rung.h"

#include "media/encode_settings.h"

namespace morvanta::media {
namespace {

const char* RungFlag(bool value) { return value ? "True" : "False"; }

}  // namespace

std::string EncoderRung::ToString() const {
  std::string listed;
  for (const auto& [key, value] : options) listed += (listed.empty() ? "" : " ") + key + "=" + value;
  return "EncoderRung { Name = " + name + ", Options = [" + listed + "], Bitrate = " + std::to_string(bitrate) +
         ", HardwareKind = " + hardware_kind + ", HardwareDevice = " + hardware_device + ", Chain = " + chain +
         ", Hardware = " + RungFlag(Hardware()) + ", Named = " + RungFlag(Named()) + ", Encodes = " + RungFlag(Encodes()) + " }";
}

EncoderRung EncoderRung::From(const std::vector<std::string>& args) {
  EncoderRung rung;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& entry = args[i];
    // Without the bounds test, a switch in last place would read its value past the end.
    if (entry.empty() || entry[0] != '-' || i + 1 >= args.size()) continue;
    const std::string key = entry.substr(1);
    // The value is consumed here, so one that begins with "-" is not taken for a switch: "-qp -1"
    // gives qp=-1.
    const std::string& value = args[++i];
    if (key == "c:v") {
      rung.name = value;
    } else if (key == "b:v") {
      rung.bitrate = EncodeSettings::Rate(value);
    } else if (key == "vaapi_device") {
      rung.hardware_device = value;
      rung.hardware_kind = "vaapi";
    } else if (key == "vf") {
      rung.chain = value;
    } else {
      rung.options.emplace_back(key, value);
    }
  }
  return rung;
}

}  // namespace morvanta::media
