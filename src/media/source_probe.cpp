/*
 * Hands the address to the inspector under the local-file or network settings and reduces the
 * media info it returns to a ProbeResult; missing info stays nullopt instead of turning into a
 * result with empty fields.
 */
#include "media/source_probe.h"

namespace morvanta::media {

std::optional<ProbeResult> SourceProbe::ProbeFile(const std::string& path, std::stop_token cancel) {
  return Result(inspector_.Inspect(path, MediaInspection::LocalFile(), std::move(cancel)));
}

std::optional<ProbeResult> SourceProbe::Probe(const std::string& url, std::stop_token cancel) {
  return Result(inspector_.Inspect(url, MediaInspection::Network(), std::move(cancel)));
}

std::optional<ProbeResult> SourceProbe::Result(const std::optional<MediaInfo>& info) {
  if (!info) return std::nullopt;
  return ProbeResult{info->VideoCodec(), info->AudioCodecs(), info->VideoBitDepth(), info->AudioChannels(),
                     info->VideoHeight()};
}

}  // namespace morvanta::media
