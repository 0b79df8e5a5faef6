#pragma once
// Reading provider account rows (table "servers") as the playback routes need them.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvanta::api::playback {

class AccountRows {
 public:
  using Json = nlohmann::ordered_json;

  // True when the row's "server_type" is exactly the text "m3u" (a playlist account).
  static bool IsPlaylist(const Json& row);
  // The row's "max_connections": its integer, a real cut toward zero, 0 for null, absent or text.
  static std::int64_t MaxConnections(const Json& row);
  // The connection-limit rule of the live routes, in 32-bit integers: a positive limit that the
  // account's open sessions and one more viewer would reach.
  static bool NearLimit(std::int64_t max_connections, std::int32_t active_sessions);
};

}  // namespace morvanta::api::playback
