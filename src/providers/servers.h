#pragma once
// The usable password of a provider account stored in the `servers` table.
#include <string>

#include <nlohmann/json.hpp>

#include "security/subscription_secrets.h"

namespace morvanta::providers {

class Servers {
 public:
  // The row's "password" text opened with `secrets`: the clear password; "" when there is no
  // row, no password, an empty one or one that no longer opens. A key file that cannot be read
  // is the secrets service's failure and passes to the caller.
  static std::string PasswordOf(const nlohmann::ordered_json* server, security::ISubscriptionSecrets& secrets);
};

}  // namespace morvanta::providers
