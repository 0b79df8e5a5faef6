/*
 * Keeps text values in the config table through one read, one upsert and one delete statement. The
 * Database forms open a connection and hand over to the same SQL. StreamUrl chains the parts: it
 * builds the key, reads the sealed value, opens it with the secrets and passes on only an http or
 * https address.
 */
#include "data/config_store.h"

#include "host/uri_reference.h"

namespace morvanta::data {
namespace {

constexpr std::string_view kRead = "SELECT value FROM config WHERE key=@key";
// One statement covers insert and replace, so no read is needed first; the conflict clause relies
// on key being unique in the table.
constexpr std::string_view kWrite =
    "INSERT INTO config(key,value) VALUES(@key,@value) ON CONFLICT(key) DO UPDATE SET value=excluded.value";
constexpr std::string_view kDelete = "DELETE FROM config WHERE key=@key";

}  // namespace

std::string ConfigStore::StreamUrlKey(std::int64_t server_id, std::int64_t stream_id) {
  return "stream_url_" + std::to_string(server_id) + "_" + std::to_string(stream_id);
}

std::string ConfigStore::SyncProgressKey(std::int64_t server_id) {
  return "sync_progress_" + std::to_string(server_id);
}

std::optional<std::string> ConfigStore::Get(Connection& connection, std::string_view key) {
  auto statement = connection.Prepare(kRead);
  statement.Bind(NamedArgs{{"@key", key}});
  // Step must come first, because Kind looks at the current row.
  if (!statement.Step() || statement.Kind(0) != ColumnKind::kText) return std::nullopt;
  // Copied because the view points into memory of the statement, which is finalised on return.
  return std::string(statement.ColumnText(0));
}

std::optional<std::string> ConfigStore::Get(const Database& database, std::string_view key, std::stop_token stop) {
  auto connection = database.Open(std::move(stop));
  return Get(connection, key);
}

void ConfigStore::Set(Connection& connection, std::string_view key, std::string_view value) {
  connection.Execute(kWrite, NamedArgs{{"@key", key}, {"@value", value}});
}

// A Get followed by this Set runs on two connections and is not atomic; for that, use the
// Connection forms inside one Transaction.
void ConfigStore::Set(const Database& database, std::string_view key, std::string_view value, std::stop_token stop) {
  auto connection = database.Open(std::move(stop));
  Set(connection, key, value);
}

void ConfigStore::Delete(const Database& database, std::string_view key, std::stop_token stop) {
  auto connection = database.Open(std::move(stop));
  connection.Execute(kDelete, NamedArgs{{"@key", key}});
}

std::string ConfigStore::StreamUrl(const Database& database, security::ISubscriptionSecrets& secrets,
                                   std::int64_t server_id, std::int64_t stream_id, std::stop_token stop) {
  const auto stored = Get(database, StreamUrlKey(server_id, stream_id), std::move(stop));
  if (!stored) return {};
  std::string address = secrets.Open(*stored);
  // A playlist line may name anything; only web addresses are ever fetched or opened.
  if (!host::IsHttpAddress(address)) return {};
  return address;
}

}  // namespace morvanta::data
