#pragma once
// One playable item as a caller names it: the content type ("movie" or "vod", "series",
// "episode", "live"; other texts are carried but never block), its id and its provider account.
#include <cstdint>
#include <string>

namespace morvanta::parental {

struct PlaybackTarget {
  std::string type;
  std::int64_t content_id = 0;
  std::int64_t server_id = 0;
  bool operator==(const PlaybackTarget&) const = default;
};

}  // namespace morvanta::parental
