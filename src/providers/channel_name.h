#pragma once
// A channel's display name split into the name of the channel and its quality label.
#include <optional>
#include <string>

namespace morvanta::providers {

struct ChannelName {
  std::string base_name;               // never absent; empty for an empty name
  std::optional<std::string> quality;  // "4K", "FHD", "HD", "SD", "RAW", "Avrupa", "2. kopya" or none

  friend bool operator==(const ChannelName&, const ChannelName&) = default;
};

}  // namespace morvanta::providers
