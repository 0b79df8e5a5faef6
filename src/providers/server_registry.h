#pragma once
// Registration of Xtream Codes accounts: one `servers` row per server address and user name.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>

#include "data/database.h"
#include "security/subscription_secrets.h"

namespace morvanta::providers {

class ServerRegistry {
 public:
  // Inserts an "xtream" row, or — when the same server address and user name (exact text) are
  // already stored — renames it, replaces its password and makes it active again, keeping its
  // id, type, creation time and last sync. The password is stored sealed by `secrets` (kept as
  // given when `secrets` is null). One statement, so two connects of one account at the same
  // time end with one row. The row's id, or none when none came back. Database failures pass on.
  static std::optional<int64_t> EnsureXtream(const data::Database& database, std::string_view server_url,
                                             std::string_view username, std::string_view password,
                                             std::string_view name, security::ISubscriptionSecrets* secrets,
                                             std::stop_token stop);
};

}  // namespace morvanta::providers
