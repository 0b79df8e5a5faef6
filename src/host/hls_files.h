#pragma once
// Serves this process's HLS folder under "/hls": playlists, segments, init files and WebVTT
// subtitles only. Anything else (unknown types, hidden or ".part" files, dot segments, encoded
// separators, links that lead out of the folder) falls through to routing.
#include <filesystem>
#include <optional>
#include <string_view>

#include "host/pipeline.h"

namespace morvanta::host {

class HlsFiles final : public IPipelineStage {
 public:
  explicit HlsFiles(std::filesystem::path hls_dir);
  Reply Handle(const Request& request, const Next& next) const override;

  // The content type served for a file name, or none when the type is not served.
  static std::optional<std::string_view> ContentTypeFor(std::string_view file_name);
  // The file a request path stands for, or none when the path is not a servable file there.
  std::optional<std::filesystem::path> Resolve(std::string_view request_path) const;

 private:
  std::filesystem::path root_;  // canonical form of the HLS folder
};

}  // namespace morvanta::host
