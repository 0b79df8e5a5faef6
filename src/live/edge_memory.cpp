/*
 * Keeps a map from each original address to the edge its redirect led to, so repeated playbacks
 * skip the redirect request. Reachable answers from a fresh entry; otherwise it checks what is
 * known of the account's reuse, resolves the redirect, has Measured probe the edge if needed, and
 * stores the result. The mutex guards the map alone and is not held during probes or capability
 * calls, so two callers may resolve the same address at once and the later insert wins.
 */
#include "live/edge_memory.h"

#include <algorithm>

#include "host/cancellation.h"

namespace morvanta::live {
namespace {

bool IsHttpAddress(std::string_view address) {
  auto starts = [&](std::string_view prefix) {
    return address.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), address.begin(), [](char p, char a) {
             return p == ((a >= 'A' && a <= 'Z') ? static_cast<char>(a + 32) : a);
           });
  };
  return starts("http://") || starts("https://");
}

// Runs a probe; any failure but the caller's own cancellation gives `fallback`.
template <typename Probe, typename T>
T OrOnFailure(const std::stop_token& stop, Probe&& probe, T fallback) {
  try {
    return probe();
  } catch (...) {
    // Decided by the token, not the exception type: once `stop` has fired, any error is rethrown.
    if (stop.stop_requested()) throw;
    return fallback;
  }
}

}  // namespace

EdgeMemory::EdgeMemory(IEdgeResolver& resolver, IProviderCapabilities& capabilities, const host::IClock& clock)
    : resolver_(resolver), capabilities_(capabilities), clock_(clock) {}

std::string EdgeMemory::Reachable(int64_t server_id, const std::string& address, std::stop_token stop,
                                  bool single_line) {
  if (!IsHttpAddress(address)) return address;
  {
    std::lock_guard lock(mutex_);
    auto it = edges_.find(address);
    // An entry resolved at 12:00:00 serves until just before 12:05:00; at that instant it is
    // resolved anew.
    if (it != edges_.end() && clock_.Now() < it->second.resolved_at + kFresh) return it->second.url;
  }
  const Capability reuse = capabilities_.Known(server_id, Capabilities::kEdgeTokenReuse, stop);
  if (reuse == Capability::Refused) return address;
  const auto location = OrOnFailure(
      stop, [&] { return resolver_.Location(address, kBudget, stop); }, std::optional<std::string>());
  if (!location || location->empty()) return address;
  // An edge that stays Unknown after measuring is still used; only Refused falls back to the
  // original, and then nothing is stored.
  if (!single_line && reuse == Capability::Unknown && Measured(server_id, *location, stop) == Capability::Refused)
    return address;
  const auto now = clock_.Now();
  std::lock_guard lock(mutex_);
  edges_.insert_or_assign(address, KnownEdge{*location, now});
  if (edges_.size() > kMaxEntries) DropStaleLocked(now);
  return *location;
}

Capability EdgeMemory::Measured(int64_t server_id, const std::string& edge, const std::stop_token& stop) {
  const Capability result =
      OrOnFailure(stop, [&] { return resolver_.Serves(edge, kBudget, stop); }, Capability::Unknown);
  // Unknown is not remembered, so a later lookup for the account may measure again.
  if (result != Capability::Unknown)
    capabilities_.Remember(server_id, Capabilities::kEdgeTokenReuse, result,
                           result == Capability::Allowed ? Capabilities::kReuseAllowedDetail
                                                         : Capabilities::kReuseRefusedDetail,
                           stop);
  return result;
}

void EdgeMemory::DropStaleLocked(std::chrono::system_clock::time_point now) {
  const std::size_t removed =
      std::erase_if(edges_, [&](const auto& entry) { return !(now < entry.second.resolved_at + kFresh); });
  if (removed > 0 || edges_.empty()) return;
  // An insert adds at most one entry, so when nothing has expired, removing the oldest brings 501
  // back to 500.
  auto oldest = std::min_element(edges_.begin(), edges_.end(), [](const auto& a, const auto& b) {
    return a.second.resolved_at < b.second.resolved_at;
  });
  edges_.erase(oldest);
}

void EdgeMemory::Forget(const std::string& address) {
  std::lock_guard lock(mutex_);
  std::erase_if(edges_, [&](const auto& entry) { return entry.second.url == address; });
  edges_.erase(address);
}

void EdgeMemory::ForgetAll() {
  std::lock_guard lock(mutex_);
  edges_.clear();
}

}  // namespace morvanta::live
