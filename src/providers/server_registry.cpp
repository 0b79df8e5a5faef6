/*
 * Stores a provider account with a single upsert on `servers` and returns the id of the row it
 * touched, sealing the password before it is bound to the statement.
 */
#include "providers/server_registry.h"

namespace morvanta::providers {

std::optional<int64_t> ServerRegistry::EnsureXtream(const data::Database& database, std::string_view server_url,
                                                    std::string_view username, std::string_view password,
                                                    std::string_view name, security::ISubscriptionSecrets* secrets,
                                                    std::stop_token stop) {
  security::ISubscriptionSecrets& sealing = secrets != nullptr ? *secrets : security::PlainSecrets::Instance();
  const std::string sealed = sealing.Seal(password);
  // ON CONFLICT needs a unique index over exactly (server_url, username). RETURNING gives the id
  // on the insert and the update path alike, whereas SQLite's last insert id is left as it was by
  // an update.
  const auto row = database.QuerySingle(
      "INSERT INTO servers(name, server_url, username, password, server_type)\n"
      "VALUES(@p0,@p1,@p2,@p3,'xtream')\n"
      "ON CONFLICT(server_url, username) DO UPDATE SET\n"
      "    name=excluded.name,\n"
      "    password=excluded.password,\n"
      "    is_active=1\n"
      "RETURNING id",
      {data::DbValue(name), data::DbValue(server_url), data::DbValue(username), data::DbValue(sealed)}, stop);
  if (!row) return std::nullopt;
  const auto id = row->find("id");
  if (id == row->end() || !id->is_number_integer()) return std::nullopt;
  return id->get<int64_t>();
}

}  // namespace morvanta::providers
