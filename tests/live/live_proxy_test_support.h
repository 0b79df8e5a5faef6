#pragma once
// Helpers of the live proxy tests: a migrated database in a temporary folder and the provider
// clients of a client factory configured as at start-up.
#include "host/http_client_factory.h"
#include "live_test_support.h"
#include "providers/provider_identity.h"

namespace morvanta::live {

// A database with the schema and upgrade steps applied (so "token_secret" exists).
struct MigratedDatabase {
  testing::TempFolder folder;
  data::Database db{folder / "rado.db"};
  MigratedDatabase() {
    data::Schema::Apply(db);
    data::Migrations::Apply(db, nullptr);
  }
};

// A client factory configured as start-up configures it.
inline host::HttpClientFactory& ProviderClients() {
  static host::HttpClientFactory* factory = [] {
    auto* made = new host::HttpClientFactory();  // lives as long as the test process
    providers::ProviderIdentity::ConfigureClients(*made);
    return made;
  }();
  return *factory;
}

}  // namespace morvanta::live
