#pragma once
// Records of the shared replies, the health route, provider accounts, playlist imports, source
// detection and sync. Members are the JSON names, in writing order.
#include <cstdint>
#include <optional>
#include <string>

#include "contract/json_record.h"

namespace morvanta::contract {

// {"ok":true}: the one-line success reply of several groups.
struct OkResponse {
  bool ok = false;
  bool operator==(const OkResponse&) const = default;
};
MORVANTA_RECORD(OkResponse, ok)

// Reply of GET /health.
struct HealthResponse {
  std::optional<std::string> status;
  std::optional<std::string> version;
  std::optional<std::string> instance = std::string();  // the one declared default
  bool operator==(const HealthResponse&) const = default;
};
MORVANTA_RECORD(HealthResponse, status, version, instance)

// Body of the Xtream Codes account connection.
struct ConnectBody {
  std::optional<std::string> server_url;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> name;
  bool operator==(const ConnectBody&) const = default;
};
MORVANTA_RECORD(ConnectBody, server_url, username, password, name)

// Body of a playlist import by address.
struct M3uUrlBody {
  std::optional<std::string> url;
  std::optional<std::string> name;
  bool operator==(const M3uUrlBody&) const = default;
};
MORVANTA_RECORD(M3uUrlBody, url, name)

// Reply of a playlist import.
struct M3uImportResponse {
  std::int64_t server_id = 0;
  std::int32_t imported = 0;
  bool operator==(const M3uImportResponse&) const = default;
};
MORVANTA_RECORD(M3uImportResponse, server_id, imported)

// Body of an account rename; `name` is declared never-null but holds null when missing.
struct ServerPatch {
  std::optional<std::string> name;
  bool operator==(const ServerPatch&) const = default;
};
MORVANTA_RECORD(ServerPatch, name)

// Body of source detection and connection.
struct SourceDetectBody {
  std::optional<std::string> address;
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool operator==(const SourceDetectBody&) const = default;
};
MORVANTA_RECORD(SourceDetectBody, address, username, password)

// Reply once the catalogue sync has been started: {"status":"started"}.
struct SyncStartedResponse {
  std::optional<std::string> status;
  bool operator==(const SyncStartedResponse&) const = default;
};
MORVANTA_RECORD(SyncStartedResponse, status)

// Reply once one account's sync has been started: {"ok":true,"message":"Sync started"}.
struct SyncTriggerResponse {
  bool ok = false;
  std::optional<std::string> message;
  bool operator==(const SyncTriggerResponse&) const = default;
};
MORVANTA_RECORD(SyncTriggerResponse, ok, message)

}  // namespace morvanta::contract
