#pragma once
// What the player decodes beyond H.264, as the front end declares it. Every player is taken to
// decode H.264.
#include <string>
#include <string_view>

namespace morvanta::media {

struct ClientCodecs {
  bool hevc = false;    // HEVC pictures of 8 bits
  bool vp9 = false;
  bool av1 = false;
  bool hevc10 = false;  // HEVC pictures deeper than 8 bits

  bool operator==(const ClientCodecs&) const = default;

  // HEVC, VP9 or AV1 (deeper HEVC alone does not count).
  bool AnythingBeyondH264() const { return hevc || vp9 || av1; }
  // An HEVC, VP9 or AV1 name gives the matching flag; anything else, H.264 included, false.
  bool CanDecode(std::string_view codec) const;
  // As CanDecode, except HEVC deeper than 8 bits needs `hevc10`.
  bool CanDecodeAtDepth(std::string_view codec, int bit_depth) const;
  // "ClientCodecs { Hevc = False, Vp9 = False, Av1 = False, Hevc10 = False }".
  std::string ToString() const;
};

}  // namespace morvanta::media
