#pragma once
// The `config` key/value table: settings and small pieces of state, one text value per key.
// Stateless; the forms taking a Database open and close a connection of their own, the forms
// taking a Connection run on it (inside the caller's transaction, if any). Database failures
// are passed on.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "data/database.h"
#include "security/subscription_secrets.h"

namespace morvanta::data {

class ConfigStore {
 public:
  // "stream_url_<server id>_<stream id>": the sealed address of a playlist channel.
  static std::string StreamUrlKey(std::int64_t server_id, std::int64_t stream_id);
  // "sync_progress_<server id>": the sync engine's progress record.
  static std::string SyncProgressKey(std::int64_t server_id);

  // The value under `key`, or none when there is no row (or the value is not text).
  static std::optional<std::string> Get(const Database& database, std::string_view key, std::stop_token stop = {});
  static std::optional<std::string> Get(Connection& connection, std::string_view key);

  // Inserts or replaces the value (the empty text is a value).
  static void Set(const Database& database, std::string_view key, std::string_view value, std::stop_token stop = {});
  static void Set(Connection& connection, std::string_view key, std::string_view value);

  // Removes the row; a missing key is not an error.
  static void Delete(const Database& database, std::string_view key, std::stop_token stop = {});

  // The plain address of a playlist channel: its stored value opened with `secrets`; the empty
  // text when nothing is stored, the sealed value does not open, or the address is not an http
  // or https address (a bare path or another scheme is stored as imported but never used).
  static std::string StreamUrl(const Database& database, security::ISubscriptionSecrets& secrets,
                               std::int64_t server_id, std::int64_t stream_id, std::stop_token stop = {});
};

}  // namespace morvanta::data
