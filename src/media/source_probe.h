#pragma once
// The narrow question a playback opening asks before choosing between copying and transcoding:
// which video codec, audio codecs, bit depth, channel count and height a source has.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "media/media_info.h"
#include "media/media_inspector.h"

namespace morvanta::media {

struct ProbeResult {
  std::string video_codec;               // lower case; "" without video
  std::vector<std::string> audio_codecs;  // lower case, "codec" or "codec/profile", in stream order
  int32_t video_bit_depth = 0;
  int32_t audio_channels = 0;
  int32_t height = 0;

  bool operator==(const ProbeResult&) const = default;
};

class ISourceProbe {
 public:
  virtual ~ISourceProbe() = default;
  // A local file, with the local-file budget (10 s). None when nothing could be learned.
  // Throws host::OperationCancelled when `cancel` fires.
  virtual std::optional<ProbeResult> ProbeFile(const std::string& path, std::stop_token cancel) = 0;
  // A network address, with the network budget (12 s). None when nothing could be learned.
  // Throws host::OperationCancelled when `cancel` fires.
  virtual std::optional<ProbeResult> Probe(const std::string& url, std::stop_token cancel) = 0;
};

class SourceProbe final : public ISourceProbe {
 public:
  explicit SourceProbe(IMediaInspector& inspector) : inspector_(inspector) {}
  std::optional<ProbeResult> ProbeFile(const std::string& path, std::stop_token cancel) override;
  std::optional<ProbeResult> Probe(const std::string& url, std::stop_token cancel) override;
  static std::optional<ProbeResult> Result(const std::optional<MediaInfo>& info);

 private:
  IMediaInspector& inspector_;
};

}  // namespace morvanta::media
