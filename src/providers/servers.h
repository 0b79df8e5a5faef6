#pragma once
// Provider accounts as stored in the `servers` table: loading one row, and its address, user
// name and usable password.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/database.h"
#include "security/subscription_secrets.h"

namespace morvanta::providers {

class Servers {
 public:
  using Json = nlohmann::ordered_json;

  // The row of account `id` with every column, whatever its type and active flag; none when no
  // row has that id. Database failures pass on.
  static std::optional<Json> Load(const data::Database& database, std::int64_t id, std::stop_token stop = {});

  // The row's "server_url" and "username" as text (XtreamValues::Text); "" when absent or null.
  static std::string Url(const Json& server);
  static std::string User(const Json& server);

  // The row's "password" text opened with `secrets`: the clear password; "" when there is no
  // row, no password, an empty one or one that no longer opens. A key file that cannot be read
  // is the secrets service's failure and passes to the caller.
  static std::string PasswordOf(const Json* server, security::ISubscriptionSecrets& secrets);

  // Every address the user configured an account with: each account's "server_url" (the panel
  // of an Xtream account, the playlist address of an M3U account; an uploaded playlist has no
  // web address) and each stored guide address ("epg_url_<id>", opened with `secrets`). These are
  // the only places on this machine that provider connections may reach.
  static std::vector<std::string> ConfiguredAddresses(const data::Database& database,
                                                      security::ISubscriptionSecrets& secrets,
                                                      std::stop_token stop = {});
};

}  // namespace morvanta::providers
