/*
 * Starts the back end, fills its database by running the sync engine inside the test process
 * against the fake provider, and gives tests helpers that pick JSON replies apart. The provider
 * must know the account before the sync asks for it, and the sync reads the account row that
 * AddServer has written. AddServer writes straight to the database, while ImportPlaylist goes
 * through the API.
 */
#include "catalogue_backend.h"

#include <chrono>

#include <gtest/gtest.h>

#include "host/clock.h"
#include "host/http_client_factory.h"
#include "providers/provider_identity.h"
#include "providers/sync_engine.h"

namespace morvanta::testing {

namespace {

// Nothing leaves loopback: the ratings service has no key whatever the caller's environment holds.
std::map<std::string, std::string> WithoutRatingsKey(std::map<std::string, std::string> environment) {
  // emplace adds the entry only when the map has none, so a test that passes its own value keeps
  // it.
  environment.emplace("TMDB_API_KEY", "");
  return environment;
}

}  // namespace

CatalogueBackend::CatalogueBackend(std::map<std::string, std::string> environment)
    : backend_(WithoutRatingsKey(std::move(environment))) {
  // Must come before the sync: a path without a route is answered with 404.
  provider_.ServeXtream(std::string(kUser), std::string(kPassword));
  db_ = std::make_unique<data::Database>(backend_.DatabasePath());
  server_id_ = AddServer("Fixture", provider_.BaseUrl());
  host::HttpClientFactory clients;
  providers::ProviderIdentity::ConfigureClients(clients);
  host::SystemClock clock;
  providers::SyncEngine engine(*db_, clients.CreateClient(host::HttpClientNames::kXtreamApi), clock);
  engine.SyncServer(*db_->QuerySingle("SELECT * FROM servers WHERE id = @p0", {server_id_}), {});
  const auto progress = db_->QuerySingle("SELECT value FROM config WHERE key = @p0",
                                         {"sync_progress_" + std::to_string(server_id_)});
  // The progress is matched as text, so it has to hold "step":8 without a blank. A failure is only
  // recorded, and the constructor still finishes.
  if (!progress || (*progress)["value"].get<std::string>().find("\"step\":8") == std::string::npos)
    ADD_FAILURE() << "the fixture account did not sync: " << (progress ? (*progress)["value"].dump() : "no progress");
}

// Members go in reverse order: the database handle first, then the back end, and last the provider
// it may still be calling.
CatalogueBackend::~CatalogueBackend() = default;

std::int64_t CatalogueBackend::AddServer(std::string_view name, std::string_view url, std::string_view type,
                                         std::string_view username, std::string_view password) {
  // The values follow the column list, not the parameters of this method: type comes third there
  // but last here.
  const auto row = db_->QuerySingle(
      "INSERT INTO servers(name, server_url, username, password, server_type) VALUES(@p0, @p1, @p2, @p3, @p4) "
      "RETURNING id",
      {name, url, username, password, type});
  return (*row)["id"].get<std::int64_t>();
}

std::int64_t CatalogueBackend::ImportPlaylist() {
  const nlohmann::ordered_json body = {
      {"url", provider_.Url("/get.php?username=" + std::string(kUser) + "&password=" + std::string(kPassword))},
      {"name", "Playlist"}};
  const auto reply = Send("POST", "/api/m3u/import-url", body.dump());
  const auto parsed = JsonBody(reply);
  // A reply that is not JSON parses to a discarded value, which contains nothing, so it ends here
  // too and its raw text is reported.
  if (reply.status != 200 || !parsed.contains("server_id")) {
    ADD_FAILURE() << "the playlist import failed: " << reply.status << " " << reply.body;
    return 0;
  }
  return parsed["server_id"].get<std::int64_t>();
}

nlohmann::ordered_json JsonBody(const HttpResult& result) {
  return nlohmann::ordered_json::parse(result.body, nullptr, false);
}

std::string ErrorCode(const HttpResult& result) {
  const auto body = nlohmann::json::parse(result.body, nullptr, false);
  // A body of "Not Found" gives "<Not Found>", so a failed comparison shows what really came back.
  return body.is_object() && body.contains("code") ? body["code"].get<std::string>() : "<" + result.body + ">";
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<std::string> Keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::vector<std::string> Column(const nlohmann::ordered_json& rows, std::string_view member) {
  std::vector<std::string> values;
  for (const auto& row : rows) {
    const auto it = row.find(member);
    // For the rows {"n":"a"}, {"n":5}, {"n":null} and {}, the member "n" gives a, 5, null and
    // <missing>.
    values.push_back(it == row.end() ? "<missing>" : it->is_string() ? it->get<std::string>() : it->dump());
  }
  return values;
}

}  // namespace morvanta::testing
