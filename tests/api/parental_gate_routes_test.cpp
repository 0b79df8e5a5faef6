// The parental gate in the running back end, in front of the real catalogue and source routes.
#include <gtest/gtest.h>

#include "parental/parental_store.h"
#include "support/catalogue_backend.h"

namespace morvanta::testing {
namespace {

using Json = nlohmann::ordered_json;

// One back end serves all tests of this suite, so rows and servers that one test adds are still
// there for the next. Only the choice of active profile is reset between tests.
class ParentalGateRoutesTest : public SharedCatalogueBackend<ParentalGateRoutesTest> {
 protected:
  static void SetUpTestSuite() {
    auto& b = Start();
    const auto s = b.server_id();
    // Each film tests one reason to hide it from the child: 11 sits in the locked category 3, 12
    // is only linked to it, and 13 is rated 16, above the limit of 12. Film 14 has none of these
    // and must stay visible.
    b.db().Execute("INSERT INTO movies(stream_id, server_id, category_id, name) VALUES"
                   "(11, @p0, '3', 'Locked Film'), (12, @p0, '1', 'Linked Film'), (13, @p0, '1', 'Aged Film'),"
                   "(14, @p0, '1', 'Cartoon Time')",
                   {s});
    b.db().Execute("INSERT INTO content_categories VALUES('vod', 12, @p0, '3')", {s});
    b.db().Execute("INSERT INTO content_age_ratings VALUES('vod', 13, @p0, 16, 0)", {s});
    child_ = (*b.db().QuerySingle("INSERT INTO profiles(name, kind, age_limit) VALUES('Kid', 'child', 12) RETURNING id"))["id"];
    b.db().Execute("INSERT INTO profile_locked_categories VALUES(@p0, @p1, 'vod', '3')", {child_, s});
  }
  // Without this, a child activated by an earlier test would also filter the unfiltered replies
  // that the next test takes as its reference.
  void SetUp() override { backend_->db().Execute("DELETE FROM config WHERE key='active_profile_id'"); }
  static void Activate(std::int64_t id) { parental::ParentalStore::SetActiveProfile(backend_->db(), id); }

  static inline std::int64_t child_ = 0;
};

TEST_F(ParentalGateRoutesTest, AChildSeesOnlyWhatItMayAndCannotAdminister) {
  const auto open = backend_->Get("/api/movies?" + Server());
  const std::vector<std::string> all = Column(JsonBody(open), "name");
  Activate(child_);
  // The changed case and the trailing slash reach the same route, so the gate has to recognise the
  // path as loosely as the router does, or this spelling would return the full list.
  const auto filtered = backend_->Get("/API/Movies/?" + Server());
  EXPECT_EQ(filtered.status, 200);
  EXPECT_EQ(filtered.Header("Content-Type"), "application/json");
  std::vector<std::string> expected;
  for (const auto& name : all) {
    if (name != "Locked Film" && name != "Linked Film" && name != "Aged Film" && name != "The Last Stand (2023)") {
      expected.push_back(name);
    }
  }
  // Proves that all four names were in the open list. If one had been missing there, the
  // comparison below would pass without showing that it was hidden.
  EXPECT_EQ(expected.size(), all.size() - 4);
  EXPECT_EQ(Column(JsonBody(filtered), "name"), expected);
  // The provider's detail rates the film PG-13, above this child's limit of 12.
  EXPECT_EQ(backend_->Get("/api/movies/935704/info?" + Server()).body, "{}");

  const auto refused = backend_->Send("POST", "/api/xtream/sync?" + Server());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"code":"parental.child_cannot_administer"})");
  EXPECT_EQ(backend_->Get("/api/servers").status, 200);

  // A provider's first category list: no "type" in its rows, names in "category_name".
  const std::int64_t second = backend_->AddServer("Second", backend_->provider().BaseUrl(), "xtream", "other");
  // "XXX Adults" is dropped for its name alone, as this server has no locks. "Three" stays
  // although its id is 3, because the child's lock on category 3 belongs to the first server.
  backend_->provider().InjectFault(
      "/player_api.php",
      FakeReply::Json(R"([{"category_id":"90","category_name":"XXX Adults","parent_id":0},)"
                      R"({"category_id":"3","category_name":"Three","parent_id":0},)"
                      R"({"category_id":"91","category_name":"Cartoons","parent_id":0}])"));
  const auto categories = backend_->Get("/api/xtream/categories/vod?server_id=" + std::to_string(second));
  EXPECT_EQ(Column(JsonBody(categories), "category_name"), (std::vector<std::string>{"Three", "Cartoons"}));
}

TEST_F(ParentalGateRoutesTest, AnAdultWithoutLocksGetsRepliesUnchangedAndAgesAreRemembered) {
  const auto open = backend_->Get("/api/movies?" + Server());
  const auto detail = backend_->Get("/api/movies/935704/info?" + Server());
  Activate(1);
  EXPECT_EQ(backend_->Get("/api/movies?" + Server()).body, open.body);
  EXPECT_EQ(backend_->Get("/api/movies/935704/info?" + Server()).body, detail.body);
  // The detail requests above are what store this age, so the query has to come after them. It is
  // the rating that lets the gate judge the film later by number.
  const auto age = backend_->db().QuerySingle(
      "SELECT min_age FROM content_age_ratings WHERE content_type='vod' AND content_id=935704 AND server_id=@p0",
      {backend_->server_id()});
  ASSERT_TRUE(age);
  EXPECT_EQ((*age)["min_age"], 13);  // "PG-13" in the provider's detail
}

}  // namespace
}  // namespace morvanta::testing
