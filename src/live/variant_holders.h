#pragma once
// Which line holder a signed variant-playlist address was written for. The live entry route
// records, for every variant address it writes into a rewritten playlist, the holder of the
// channel being watched ("watching:{serverId}:{streamId}"); the variant route looks it up and
// renews that holder's lease, so a player that only refreshes a variant playlist keeps the
// provider's line. At most kMaxEntries addresses are kept, the least recently used dropped first.
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace morvanta::live {

class VariantHolders {
 public:
  static constexpr std::size_t kMaxEntries = 4096;

  explicit VariantHolders(std::size_t max_entries = kMaxEntries) : max_entries_(max_entries) {}

  // Remembers `holder` for the "u" text of a variant address (replacing an earlier holder).
  void Record(std::string_view u, std::string_view holder);
  // The holder recorded for `u`, none when there is none (never recorded, or dropped).
  std::optional<std::string> HolderOf(std::string_view u);

 private:
  using Order = std::list<std::string>;  // "u" texts, most recently used first
  struct Entry {
    std::string holder;
    Order::iterator place;
  };

  const std::size_t max_entries_;
  std::mutex mutex_;
  Order order_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace morvanta::live
