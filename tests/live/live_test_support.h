#pragma once
// Shared by the tests of the track services: a database file in a fresh temporary folder with
// the schema and upgrade steps applied, as at start-up.
#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

#include "data/database.h"
#include "data/migrations.h"
#include "data/schema.h"
#include "support/captured_lines.h"
#include "security/subscription_secrets.h"
#include "support/temp_folder.h"

namespace morvanta::live {

using testing::CapturedLines;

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
