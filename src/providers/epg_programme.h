#pragma once
// One programme of a guide, the key under which a channel's short-guide programmes are stored,
// and the pull form in which guide readers hand programmes to the store.
#include <cstdint>
#include <functional>
#include <string>

namespace morvanta::providers {

struct EpgProgramme {
  std::string channel_id;  // the guide key of the channel
  int64_t start_time = 0;  // Unix seconds (UTC); 0 when the source's time was unreadable
  int64_t end_time = 0;
  std::string title;  // trimmed; "" when absent
  std::string description;
  std::string category;
};

// A sequence of programmes read on demand: each call fills `next` with the following programme
// and returns true, or returns false at the end. Implementations may reuse `next`'s storage.
using EpgProgrammeSequence = std::function<bool(EpgProgramme& next)>;

class EpgChannelKey {
 public:
  // "xtream:<server id>:<stream id>", both in decimal: the key of a channel's short-guide programmes.
  static std::string Synthetic(int64_t server_id, int64_t stream_id);
};

}  // namespace morvanta::providers
