#include "providers/servers.h"

namespace morvanta::providers {

std::string Servers::PasswordOf(const nlohmann::ordered_json* server, security::ISubscriptionSecrets& secrets) {
  if (server == nullptr || !server->is_object()) return std::string();
  const auto it = server->find("password");
  if (it == server->end() || !it->is_string()) return std::string();
  return secrets.Open(it->get_ref<const std::string&>());
}

}  // namespace morvanta::providers
