#pragma once
// Shared by the tests of the track services: a database file in a fresh temporary folder with
// the schema and upgrade steps applied, as at start-up, and a capture of the diagnostic lines.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "data/database.h"
#include "data/migrations.h"
#include "data/schema.h"
#include "host/log.h"
#include "security/subscription_secrets.h"
#include "support/temp_folder.h"

namespace morvanta::live {

class CapturedLines {
 public:
  CapturedLines() {
    host::SetLogSinkForTests([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~CapturedLines() { host::SetLogSinkForTests({}); }
  std::vector<std::string> StartingWith(std::string_view tag) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& line : lines_) {
      if (line.starts_with(tag)) found.push_back(line);
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class LiveDatabaseTest : public ::testing::Test {
 protected:
  LiveDatabaseTest() {
    data::Schema::Apply(db_);
    data::Migrations::Apply(db_, secrets_);
  }
  int64_t AddProfile(std::string_view name) {
    return db_.QuerySingle("INSERT INTO profiles(name) VALUES(@p0) RETURNING id", {name})
        .value()["id"]
        .get<int64_t>();
  }

  testing::TempFolder folder_;
  data::Database db_{folder_ / "rado.db"};
  security::SubscriptionSecrets secrets_{folder_ / "secret.key"};
};

}  // namespace morvanta::live
