#pragma once
// Why a source is converted rather than copied, as flags and as English phrases for the console.
#include <cstdint>
#include <optional>
#include <string>

#include "media/client_codecs.h"
#include "media/source_probe.h"

namespace morvanta::media {

enum class ConversionReason : uint32_t {
  None = 0,
  VideoNotCarriedByTs = 1,
  ClientCannotDecodeVideo = 2,
  AudioNotCopyable = 4,
  DeeperThanEightBit = 8,
  AskedFor = 16,
  SourceUnknown = 32,
  MoreChannelsThanArrive = 64,
};

constexpr ConversionReason operator|(ConversionReason a, ConversionReason b) {
  return static_cast<ConversionReason>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr ConversionReason& operator|=(ConversionReason& a, ConversionReason b) { return a = a | b; }

class ConversionReasons {
 public:
  // Without a probe: SourceUnknown (and AskedFor when asked). A sound-only source: AskedFor or
  // nothing. Otherwise every reason the probe gives.
  static ConversionReason Of(const std::optional<ProbeResult>& probe, bool transcode, const ClientCodecs& client,
                             int audio_index);
  // "nothing had to be converted" for none; else the phrases of the set flags in ascending order,
  // joined by ", ".
  static std::string Spell(ConversionReason flags);
  // The phrase of one flag; a value outside the table is named by its number.
  static std::string Name(ConversionReason flag);
};

}  // namespace morvanta::media
