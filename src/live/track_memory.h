#pragma once
// The streams that running playback sessions found in their sources, kept in memory per source
// address so that the tracks route can answer while the provider's line is busy. At most 200
// addresses are kept; the one remembered first leaves first. Nothing expires otherwise.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/media_info.h"

namespace morvanta::live {

class ITrackMemory {
 public:
  virtual ~ITrackMemory() = default;
  // Keeps what a run found in the source at `address`; an empty list or address keeps nothing.
  virtual void Remember(std::string_view address, const std::vector<media::MediaStreamInfo>& streams) = 0;
  // The track list ({"audio_tracks": [...], "subtitle_tracks": [...]}) kept for the address, or none.
  virtual std::optional<nlohmann::ordered_json> Recall(std::string_view address) = 0;
};

class TrackMemory final : public ITrackMemory {
 public:
  static constexpr std::size_t kMaxAddresses = 200;

  void Remember(std::string_view address, const std::vector<media::MediaStreamInfo>& streams) override;
  std::optional<nlohmann::ordered_json> Recall(std::string_view address) override;

  // The address trimmed, without the extension of its last segment (…/123.mkv and …/123.mp4
  // share the key …/123); "" for an empty address.
  static std::string KeyOf(std::string_view address);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, media::MediaInfo> infos_;
  std::deque<std::string> order_;  // keys in order of first insertion
};

}  // namespace morvanta::live
