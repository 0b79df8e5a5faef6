#pragma once
// Where guide files come from.
#include <stop_token>
#include <string_view>

#include "providers/epg_file.h"

namespace morvanta::providers {

class IEpgSource {
 public:
  virtual ~IEpgSource() = default;
  // The whole guide file at `address`, as received, ready to be read from its start.
  // Throws on a failed download (host::HttpError for a status outside 200–299, the network or
  // the time-out) and host::OperationCancelled when `stop` fires.
  virtual EpgFile Fetch(std::string_view address, std::stop_token stop) = 0;
};

}  // namespace morvanta::providers
