#pragma once
// The running back end over a catalogue for end-to-end tests of the catalogue routes: the
// executable (RunningBackend), a fake Xtream Codes provider serving the shared fixtures, and one
// account synced from it by the real sync engine. Tests add rows of their own through db() and
// call the API with the token through Get and Send.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "data/database.h"
#include "fake_provider.h"
#include "loopback_http_client.h"
#include "running_backend.h"

namespace morvanta::testing {

class CatalogueBackend {
 public:
  static constexpr std::string_view kUser = "testuser";
  static constexpr std::string_view kPassword = "testpass";

  // `environment` is added to the process's own (e.g. {"RADO_TRACE", "1"}).
  explicit CatalogueBackend(std::map<std::string, std::string> environment = {});
  ~CatalogueBackend();

  // The account synced from the fake provider.
  std::int64_t server_id() const { return server_id_; }
  const data::Database& db() const { return *db_; }
  FakeProvider& provider() { return provider_; }
  ServerProcess& process() { return backend_.process(); }

  // Adds an account row (no sync) and returns its id.
  std::int64_t AddServer(std::string_view name, std::string_view url, std::string_view type = "xtream",
                         std::string_view username = kUser, std::string_view password = kPassword);

  // Imports the fake provider's playlist of the account through POST /api/m3u/import-url and
  // returns the new playlist account's id (0 when the import failed the test).
  std::int64_t ImportPlaylist();

  // GET `target` with the API token.
  HttpResult Get(std::string target) { return backend_.Get(std::move(target)); }
  // A request with the token; `content_type` is sent when a body is given.
  HttpResult Send(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
                  std::string content_type = "application/json") {
    return backend_.Send(std::move(method), std::move(target), std::move(body), std::move(content_type));
  }

 private:
  FakeProvider provider_;
  RunningBackend backend_;
  std::unique_ptr<data::Database> db_;
  std::int64_t server_id_ = 0;
};

// A test suite sharing one running back end, which the suite's SetUpTestSuite creates (with
// Start) and fills; `Suite` is the suite's own class, so each suite has a back end of its own.
template <class Suite>
class SharedCatalogueBackend : public ::testing::Test {
 protected:
  static CatalogueBackend& Start(std::map<std::string, std::string> environment = {}) {
    backend_ = new CatalogueBackend(std::move(environment));
    return *backend_;
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  // "server_id=<the synced account>".
  static std::string Server() { return "server_id=" + std::to_string(backend_->server_id()); }

  static inline CatalogueBackend* backend_ = nullptr;
};

// The reply body parsed as JSON (discarded when it is not JSON).
nlohmann::ordered_json JsonBody(const HttpResult& result);
// The "code" member of an error reply; the whole body in angle brackets when it has none.
std::string ErrorCode(const HttpResult& result);
// Seconds since 1970 by the system clock.
std::int64_t Now();
// The member names of a JSON object in order.
std::vector<std::string> Keys(const nlohmann::ordered_json& object);
// The values of `member` of every element of an array: strings as they are, others as JSON text.
std::vector<std::string> Column(const nlohmann::ordered_json& rows, std::string_view member);

}  // namespace morvanta::testing
