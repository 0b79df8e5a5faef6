/*
 * Reads the account type and connection limit from a JSON row, tolerating missing or mistyped
 * fields, and judges whether a limit is nearly used up.
 */
#include "api/playback/account_rows.h"

#include <cmath>
#include <limits>

namespace morvanta::api::playback {

bool AccountRows::IsPlaylist(const Json& row) {
  const auto found = row.find("server_type");
  return found != row.end() && found->is_string() && found->get_ref<const std::string&>() == "m3u";
}

std::int64_t AccountRows::MaxConnections(const Json& row) {
  const auto found = row.find("max_connections");
  if (found == row.end()) return 0;
  if (found->is_number_integer()) return found->get<std::int64_t>();
  if (found->is_number_float()) {
    const double value = found->get<double>();
    if (!std::isfinite(value)) return 0;
    // Cutting off just below 2^63 keeps the cast defined; 2.9 becomes 2 and -2.9 becomes -2.
    if (value >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
  }
  return 0;
}

bool AccountRows::NearLimit(std::int64_t max_connections, std::int32_t active_sessions) {
  const auto limit = static_cast<std::int32_t>(max_connections);
  // With one open session, a limit of 2 is near (2 < 3) and 3 is not.
  return limit > 0 && static_cast<std::int64_t>(limit) < static_cast<std::int64_t>(active_sessions) + 2;
}

}  // namespace morvanta::api::playback
