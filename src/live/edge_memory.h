#pragma once
// Learned edge addresses. Provider stream addresses often redirect to an edge server whose
// address carries a token; opening the edge directly saves the redirect. The memory resolves
// the redirect itself (3 s budget), keeps each edge for 5 minutes (at most 500 entries), and
// measures once per account whether edge addresses may be asked again ("edge_token_reuse").
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/clock.h"
#include "live/edge_resolver.h"
#include "live/provider_capabilities.h"

namespace morvanta::live {

struct KnownEdge {
  std::string url;  // the edge address
  std::chrono::system_clock::time_point resolved_at;
  bool operator==(const KnownEdge&) const = default;
};

class IEdgeMemory {
 public:
  virtual ~IEdgeMemory() = default;
  // The address a playback should open for `address`: the original for anything that is not
  // http(s), when the account refuses edge reuse, or when resolving fails or finds no redirect;
  // else the (remembered or newly resolved) edge. With `single_line` the reuse is not measured
  // (the measuring request would take the account's one connection). Database failures and the
  // caller's cancellation propagate; resolution problems never do.
  virtual std::string Reachable(int64_t server_id, const std::string& address, std::stop_token stop,
                                bool single_line = false) = 0;
  // Drops the entry of `address` and every entry that had redirected to it.
  virtual void Forget(const std::string& address) = 0;
  virtual void ForgetAll() = 0;
};

class EdgeMemory final : public IEdgeMemory {
 public:
  static constexpr std::chrono::minutes kFresh{5};
  static constexpr std::chrono::seconds kBudget{3};
  static constexpr std::size_t kMaxEntries = 500;

  EdgeMemory(IEdgeResolver& resolver, IProviderCapabilities& capabilities, const host::IClock& clock);

  std::string Reachable(int64_t server_id, const std::string& address, std::stop_token stop,
                        bool single_line = false) override;
  void Forget(const std::string& address) override;
  void ForgetAll() override;

 private:
  Capability Measured(int64_t server_id, const std::string& edge, const std::stop_token& stop);
  void DropStaleLocked(std::chrono::system_clock::time_point now);

  IEdgeResolver& resolver_;
  IProviderCapabilities& capabilities_;
  const host::IClock& clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, KnownEdge> edges_;
};

}  // namespace morvanta::live
