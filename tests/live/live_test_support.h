#pragma once
// Helpers of the live tests: a migrated database in a temporary folder, the live clients of a
// client factory configured as at start-up, and a capture of diagnostic lines.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "data/database.h"
#include "data/migrations.h"
#include "data/schema.h"
#include "host/http_client_factory.h"
#include "host/log.h"
#include "providers/provider_identity.h"
#include "support/temp_folder.h"

namespace morvanta::live {

// Collects the lines printed while it lives.
class LogLines {
 public:
  LogLines() {
    host::SetLogSinkForTests([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { host::SetLogSinkForTests({}); }
  // The lines that begin with `tag`.
  std::vector<std::string> With(std::string_view tag) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& line : lines_)
      if (line.starts_with(tag)) found.push_back(line);
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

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
