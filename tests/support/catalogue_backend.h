#pragma once
// The running back end over a catalogue for end-to-end tests of the catalogue routes: the
// executable on a free loopback port with a fresh data folder, a fake Xtream Codes provider
// serving the shared fixtures, and one account synced from it by the real sync engine. Tests
// add rows of their own through db() and call the API with the token through Get and Send.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/database.h"
#include "fake_provider.h"
#include "loopback_http_client.h"
#include "server_process.h"
#include "temp_folder.h"

namespace morvanta::testing {

class CatalogueBackend {
 public:
  static constexpr std::string_view kUser = "testuser";
  static constexpr std::string_view kPassword = "testpass";

  // `environment` is added to the process's (e.g. {"RADO_TRACE", "1"}).
  explicit CatalogueBackend(std::map<std::string, std::string> environment = {});
  ~CatalogueBackend();

  // The account synced from the fake provider.
  std::int64_t server_id() const { return server_id_; }
  const data::Database& db() const { return *db_; }
  FakeProvider& provider() { return provider_; }
  ServerProcess& process() { return *process_; }
  int port() const { return port_; }

  // Adds an account row (no sync) and returns its id.
  std::int64_t AddServer(std::string_view name, std::string_view url, std::string_view type = "xtream",
                         std::string_view username = kUser, std::string_view password = kPassword);

  // GET `target` with the API token.
  HttpResult Get(std::string target) const;
  // `call` with the API token added.
  HttpResult Send(HttpCall call) const;

 private:
  TempFolder folder_;
  FakeProvider provider_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> process_;
  std::unique_ptr<data::Database> db_;
  std::string token_;
  std::int64_t server_id_ = 0;
};

// The reply body parsed as JSON (discarded when it is not JSON).
nlohmann::ordered_json JsonBody(const HttpResult& result);
// The member names of a JSON object in order.
std::vector<std::string> Keys(const nlohmann::ordered_json& object);
// The values of `member` of every element of an array, as JSON texts.
std::vector<std::string> Column(const nlohmann::ordered_json& rows, std::string_view member);

}  // namespace morvanta::testing
