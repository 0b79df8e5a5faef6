/*
 * Matches codec names against the name sets of CodecLadder to answer from the player's declared
 * flags, and prints those flags for logs.
 */
#include "media/client_codecs.h"

#include "media/codec_ladder.h"

namespace morvanta::media {
namespace {

std::string Flag(bool value) { return value ? "True" : "False"; }

}  // namespace

bool ClientCodecs::CanDecode(std::string_view codec) const {
  if (CodecLadder::HevcNames().Contains(codec)) return hevc;
  if (CodecLadder::Vp9Names().Contains(codec)) return vp9;
  if (CodecLadder::Av1Names().Contains(codec)) return av1;
  return false;
}

// Deep HEVC needs both flags: at 10 bits, hevc10 without hevc is still refused by CanDecode. Depth
// is ignored for VP9 and AV1.
bool ClientCodecs::CanDecodeAtDepth(std::string_view codec, int bit_depth) const {
  if (bit_depth > 8 && CodecLadder::HevcNames().Contains(codec) && !hevc10) return false;
  return CanDecode(codec);
}

std::string ClientCodecs::ToString() const {
  return "ClientCodecs { Hevc = " + Flag(hevc) + ", Vp9 = " + Flag(vp9) + ", Av1 = " + Flag(av1) +
         ", Hevc10 = " + Flag(hevc10) + " }";
}

}  // namespace morvanta::media
