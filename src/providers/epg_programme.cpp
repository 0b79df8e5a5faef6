/*
 * Joins two ids into one text key: 3 and 42 give "xtream:3:42".
 */
#include "providers/epg_programme.h"

namespace morvanta::providers {

std::string EpgChannelKey::Synthetic(int64_t server_id, int64_t stream_id) {
  return "xtream:" + std::to_string(server_id) + ":" + std::to_string(stream_id);
}

}  // namespace morvanta::providers
