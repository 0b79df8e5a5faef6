/*
 * Tests how accounts are stored and how their passwords are read back. EnsureXtream inserts or
 * updates a row in a real database, sealing the password when it is given secrets, and PasswordOf
 * turns the stored value back into plain text. The fixture's database and key file share one
 * temporary folder.
 */
#include <gtest/gtest.h>

#include "data/database.h"
#include "data/schema.h"
#include "providers/server_registry.h"
#include "providers/servers.h"
#include "support/temp_folder.h"

namespace morvanta::providers {
namespace {

using Json = nlohmann::ordered_json;

class ServersDb : public ::testing::Test {
 protected:
  void SetUp() override {
    data::Schema::Apply(db_);
    // The subscription index comes with the upgrade steps on a real start.
    db_.Execute("CREATE UNIQUE INDEX IF NOT EXISTS idx_servers_subscription ON servers(server_url, username)");
  }

  // The result is dereferenced unchecked, so the id must belong to an existing row.
  Json Row(int64_t id) { return *db_.QuerySingle("SELECT * FROM servers WHERE id=@p0", {id}); }

  // Declared first because both members below take their paths from it; being destroyed last, it
  // also outlives the open database.
  testing::TempFolder folder_;
  data::Database db_{folder_ / "servers.db"};
  security::SubscriptionSecrets secrets_{folder_ / "secret.key"};
};

TEST_F(ServersDb, EnsureXtreamKeepsOneRowPerAddressAndUserName) {
  const auto first = ServerRegistry::EnsureXtream(db_, "http://tv.example", "alice", "one", "Home", &secrets_, {});
  ASSERT_TRUE(first);
  // Sets values that a second call could overwrite: is_active must return to 1, while last_sync
  // must stay 77.
  db_.Execute("UPDATE servers SET is_active=0, last_sync=77 WHERE id=@p0", {*first});

  const auto again = ServerRegistry::EnsureXtream(db_, "http://tv.example", "alice", "two", "Renamed", &secrets_, {});
  EXPECT_EQ(again, first);
  const Json row = Row(*first);
  EXPECT_EQ(row["name"], "Renamed");
  EXPECT_EQ(row["is_active"], 1);
  EXPECT_EQ(row["last_sync"], 77);
  EXPECT_EQ(row["server_type"], "xtream");
  EXPECT_TRUE(row["password"].get<std::string>().starts_with("sealed.v1."));
  EXPECT_EQ(Servers::PasswordOf(&row, secrets_), "two");

  // User names differ by case, so "Alice" gets a row of her own beside "alice".
  const auto other = ServerRegistry::EnsureXtream(db_, "http://tv.example", "Alice", "x", "Other", &secrets_, {});
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
}

TEST_F(ServersDb, EnsureXtreamWithoutSealingStoresThePasswordAsGiven) {
  const auto id = ServerRegistry::EnsureXtream(db_, "http://tv.example", "bob", "plain", "Bob", nullptr, {});
  ASSERT_TRUE(id);
  EXPECT_EQ(Row(*id)["password"], "plain");
}

TEST_F(ServersDb, PasswordOfOpensWhatIsStored) {
  struct Case {
    std::string_view name;
    Json row;
    std::string_view password;
  };
  // A missing member, a null and a sealed value that cannot be opened all give an empty password
  // instead of an exception; text without the seal is returned as it is.
  const Case cases[] = {
      {"sealed", {{"password", secrets_.Seal("p/ss?#")}}, "p/ss?#"},
      {"stored before sealing", {{"password", "old"}}, "old"},
      {"empty", {{"password", ""}}, ""},
      {"no member", {{"id", 1}}, ""},
      {"null", {{"password", nullptr}}, ""},
      {"damaged", {{"password", "sealed.v1.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Servers::PasswordOf(&c.row, secrets_), c.password) << c.name;
  EXPECT_EQ(Servers::PasswordOf(nullptr, secrets_), "");
  const Json plain = {{"password", "kept"}};
  EXPECT_EQ(Servers::PasswordOf(&plain, security::PlainSecrets::Instance()), "kept");
}

}  // namespace
}  // namespace morvanta::providers
