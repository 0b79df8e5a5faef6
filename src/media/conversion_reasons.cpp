/*
 * Collects the reasons for converting a source as bits and puts them into English. Of tests a
 * probe against the codec ladder and the client, adding one bit per test that fails; Spell walks
 * the bits of such a value and asks Name for each phrase. Nothing is kept between calls.
 */
#include "media/conversion_reasons.h"

#include "media/codec_ladder.h"

namespace morvanta::media {

ConversionReason ConversionReasons::Of(const std::optional<ProbeResult>& probe, bool transcode,
                                       const ClientCodecs& client, int audio_index) {
  ConversionReason reasons = transcode ? ConversionReason::AskedFor : ConversionReason::None;
  if (!probe) return reasons | ConversionReason::SourceUnknown;
  // Leaves before the sound tests too: a sound-only source with six channels does not get
  // MoreChannelsThanArrive.
  if (CodecLadder::SoundOnly(*probe)) return reasons;
  if (!CodecLadder::H264Names().Contains(probe->video_codec)) reasons |= ConversionReason::VideoNotCarriedByTs;
  if (!CodecLadder::ClientCanDecodeSource(*probe, client)) reasons |= ConversionReason::ClientCannotDecodeVideo;
  if (!CodecLadder::CanCopyAudio(*probe, audio_index)) reasons |= ConversionReason::AudioNotCopyable;
  if (probe->video_bit_depth > 8) reasons |= ConversionReason::DeeperThanEightBit;
  if (probe->audio_channels > 2) reasons |= ConversionReason::MoreChannelsThanArrive;
  return reasons;
}

std::string ConversionReasons::Spell(ConversionReason flags) {
  const auto bits = static_cast<uint32_t>(flags);
  if (bits == 0) return "nothing had to be converted";
  std::string text;
  // Shifting the top bit out of the 32-bit value leaves 0 and ends the loop. Flags 18 (2 + 16)
  // give "the player cannot decode this picture, conversion was asked for".
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    if ((bits & bit) == 0) continue;
    if (!text.empty()) text += ", ";
    text += Name(static_cast<ConversionReason>(bit));
  }
  return text;
}

std::string ConversionReasons::Name(ConversionReason flag) {
  switch (flag) {
    case ConversionReason::VideoNotCarriedByTs: return "the carrier cannot hold this picture";
    case ConversionReason::ClientCannotDecodeVideo: return "the player cannot decode this picture";
    case ConversionReason::AudioNotCopyable: return "this sound cannot be copied";
    case ConversionReason::DeeperThanEightBit: return "the picture is deeper than eight bits";
    case ConversionReason::AskedFor: return "conversion was asked for";
    case ConversionReason::SourceUnknown: return "the source said nothing about itself";
    case ConversionReason::MoreChannelsThanArrive: return "the sound carries more channels than arrive";
    // Also reached by None and by combined flags: 3 gives "3".
    default: return std::to_string(static_cast<uint32_t>(flag));
  }
}

}  // namespace morvanta::media
