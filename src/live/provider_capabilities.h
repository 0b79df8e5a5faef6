#pragma once
// What the system has learned about a provider account, kept in the `server_capabilities`
// table for seven days. The one capability in use is "edge_token_reuse": whether the address
// a provider redirects to may be asked again. Learning is switched by the user setting
// "learn_capabilities", read afresh on every call.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "data/database.h"
#include "host/clock.h"

namespace morvanta::live {

enum class Capability { Unknown = 0, Allowed = 1, Refused = 2 };

class Capabilities {
 public:
  static constexpr std::string_view kEdgeTokenReuse = "edge_token_reuse";
  static constexpr std::string_view kReuseAllowedDetail =
      "the address the provider redirected to served bytes when it was asked again";
  static constexpr std::string_view kReuseRefusedDetail =
      "the address the provider redirected to would not serve a second time";

  // Allowed or Refused from a stored row that has both values and is not stale; else Unknown.
  static Capability Read(std::optional<int64_t> allowed, std::optional<int64_t> measured_at,
                         std::chrono::system_clock::time_point now);
  // True when the measurement is 604800 s (seven days) old or older.
  static bool Stale(int64_t measured_at, std::chrono::system_clock::time_point now);
};

class IProviderCapabilities {
 public:
  virtual ~IProviderCapabilities() = default;
  // The stored capability; Unknown when learning is off, nothing is stored or it is stale.
  // Database failures propagate.
  virtual Capability Known(int64_t server_id, std::string_view capability, std::stop_token stop) = 0;
  // Stores the measurement (value, now, detail) when learning is on and value is not Unknown.
  virtual void Remember(int64_t server_id, std::string_view capability, Capability value, std::string_view detail,
                        std::stop_token stop) = 0;
};

class ProviderCapabilities final : public IProviderCapabilities {
 public:
  ProviderCapabilities(const data::Database& database, const host::IClock& clock);
  Capability Known(int64_t server_id, std::string_view capability, std::stop_token stop) override;
  void Remember(int64_t server_id, std::string_view capability, Capability value, std::string_view detail,
                std::stop_token stop) override;

 private:
  bool Learning(std::stop_token stop) const;

  const data::Database& database_;
  const host::IClock& clock_;
};

}  // namespace morvanta::live
