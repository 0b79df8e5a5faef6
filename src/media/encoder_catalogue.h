#pragma once
// The two encoder catalogues the codec ladder asks before it offers an encoder rung:
// EncoderCatalogue says whether the loaded libraries contain an encoder at all; ProvenEncoders
// (the one the ladder is given) adds whether this computer has shown that a hardware encoder
// works at the picture's height.
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "media/codec_ladder.h"
#include "media/machine_capability.h"

namespace morvanta::media {

class EncoderCatalogue : public IEncoderCatalogue {
 public:
  // Ignores `height`. Each name is answered once per process and cached: "" and any name the
  // libraries lack (or everything, when the libraries are missing) answer false.
  bool Has(std::string_view encoder, int height) const override;

 private:
  static bool Lookup(const std::string& encoder);

  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, bool> answers_;
};

class ProvenEncoders : public IEncoderCatalogue {
 public:
  ProvenEncoders(const IEncoderCatalogue& installed, const IMachineCapability& capability)
      : installed_(installed), capability_(capability) {}
  // The libraries have the encoder and the machine capability allows it at `height`.
  bool Has(std::string_view encoder, int height) const override {
    return installed_.Has(encoder, 0) && capability_.CanUse(encoder, height);
  }

 private:
  const IEncoderCatalogue& installed_;
  const IMachineCapability& capability_;
};

}  // namespace morvanta::media
