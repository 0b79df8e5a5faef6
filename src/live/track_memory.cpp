/*
 * Remembers the streams of each source so that a track list can later be given without opening it
 * again. Remember and Recall both reduce the address through KeyOf, and one mutex guards the map
 * and its eviction queue.
 */
#include "live/track_memory.h"

#include "host/http_client_text.h"

namespace morvanta::live {

std::string TrackMemory::KeyOf(std::string_view address) {
  const std::string_view trimmed = host::TrimWhiteSpace(address);
  const std::size_t dot = trimmed.rfind('.');
  const std::size_t slash = trimmed.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    return std::string(trimmed.substr(0, dot));
  }
  return std::string(trimmed);
}

void TrackMemory::Remember(std::string_view address, const std::vector<media::MediaStreamInfo>& streams) {
  std::string key = KeyOf(address);
  if (key.empty() || streams.empty()) return;
  media::MediaInfo info{0, streams};
  std::lock_guard lock(mutex_);
  // The key is copied into the map because the queue still needs it. A repeated address replaces
  // its streams but keeps its old place, so order_ holds each key once.
  auto [it, added] = infos_.insert_or_assign(key, std::move(info));
  if (added) order_.push_back(std::move(key));
  while (order_.size() > kMaxAddresses) {
    infos_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<nlohmann::ordered_json> TrackMemory::Recall(std::string_view address) {
  const std::string key = KeyOf(address);
  if (key.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto it = infos_.find(key);
  if (it == infos_.end()) return std::nullopt;
  return it->second.Tracks();
}

}  // namespace morvanta::live
