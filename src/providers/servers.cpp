/*
 * Reads accounts out of `servers` as JSON rows and turns single fields into plain strings, the
 * empty string standing for an absent value. Secrets stay sealed in the rows and are opened when a
 * password or guide address is asked for.
 */
#include "providers/servers.h"

#include "providers/xtream_values.h"

namespace morvanta::providers {

std::optional<Servers::Json> Servers::Load(const data::Database& database, std::int64_t id, std::stop_token stop) {
  return database.QuerySingle("SELECT * FROM servers WHERE id=@p0", {id}, stop);
}

std::string Servers::Url(const Json& server) {
  return XtreamValues::Text(XtreamValues::Member(server, "server_url")).value_or(std::string());
}

std::string Servers::User(const Json& server) {
  return XtreamValues::Text(XtreamValues::Member(server, "username")).value_or(std::string());
}

std::string Servers::PasswordOf(const Json* server, security::ISubscriptionSecrets& secrets) {
  if (server == nullptr || !server->is_object()) return std::string();
  const auto it = server->find("password");
  if (it == server->end() || !it->is_string()) return std::string();
  return secrets.Open(it->get_ref<const std::string&>());
}

std::vector<std::string> Servers::ConfiguredAddresses(const data::Database& database,
                                                      security::ISubscriptionSecrets& secrets, std::stop_token stop) {
  std::vector<std::string> addresses;
  for (const auto& row : database.Query("SELECT server_url FROM servers", {}, stop))
    if (auto url = Url(row); !url.empty()) addresses.push_back(std::move(url));
  // In LIKE a bare "_" matches any one character, so both are escaped; the doubled backslashes
  // reach SQLite as single ones. "epg_url_7" matches, "epg-url-7" does not. Values that open to
  // nothing are left out, and equal addresses are not merged.
  for (const auto& row : database.Query("SELECT value FROM config WHERE key LIKE 'epg\\_url\\_%' ESCAPE '\\'", {}, stop))
    if (const auto value = XtreamValues::Text(XtreamValues::Member(row, "value")); value && !value->empty())
      if (auto opened = secrets.Open(*value); !opened.empty()) addresses.push_back(std::move(opened));
  return addresses;
}

}  // namespace morvanta::providers
