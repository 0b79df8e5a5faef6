// The sync writes only what differs and keeps the search index in step with the rows it stores.
// These tests hold the stored result of those short-cuts against the plain ones: a changed
// re-sync against a full sync of the changed catalogue into an empty database, the index kept
// in step against a rebuilt one, and a fresh fill against a table another account already fills.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/config_store.h"
#include "data/database.h"
#include "data/migrations.h"
#include "data/schema.h"
#include "host/clock.h"
#include "host/http_client_factory.h"
#include "providers/provider_identity.h"
#include "providers/search_index.h"
#include "providers/sync_engine.h"
#include "security/subscription_secrets.h"
#include "support/fake_provider.h"
#include "support/generated_catalogue.h"
#include "support/temp_folder.h"
#include "sync_test_support.h"

namespace morvanta::providers {
namespace {

using morvanta::testing::FakeProvider;
using morvanta::testing::FakeReply;
using morvanta::testing::FakeRequest;

// Every stored result of a sync, each table's rows sorted, so that two databases compare equal
// when they hold the same rows whatever their order on disk.
data::Json Stored(const data::Database& db) {
  static const std::vector<std::string> kQueries = {
      "SELECT * FROM channels",
      "SELECT * FROM movies",
      "SELECT * FROM series",
      "SELECT * FROM categories",
      "SELECT * FROM content_categories",
      "SELECT * FROM sync_state",
      "SELECT content_id, content_type, server_id, name, title, plot, \"cast\", director, genre, year FROM fts_content",
      "SELECT * FROM config WHERE key LIKE 'search_index_%'",
      "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex%'",
  };
  data::Json all = data::Json::object();
  for (const std::string& query : kQueries) {
    std::vector<std::string> rows;
    for (const data::Json& row : db.Query(query)) rows.push_back(row.dump());
    std::sort(rows.begin(), rows.end());
    all[query] = rows;
  }
  return all;
}

// Names the query of the first table where two stored results differ, and the first row that does.
std::string FirstDifference(const data::Json& a, const data::Json& b) {
  for (const auto& [query, rows] : a.items()) {
    if (rows == b[query]) continue;
    const auto& other = b[query];
    for (std::size_t i = 0; i < std::max(rows.size(), other.size()); ++i) {
      const std::string left = i < rows.size() ? rows[i].get<std::string>() : "(none)";
      const std::string right = i < other.size() ? other[i].get<std::string>() : "(none)";
      if (left != right) return query + "\n  " + left + "\n  " + right;
    }
  }
  return {};
}

// A database made as the program makes it at start, with accounts on one provider.
class SyncedDatabase {
 public:
  SyncedDatabase(const std::filesystem::path& path, const std::string& url) : db_(path) {
    data::Schema::Apply(db_);
    data::Migrations::Apply(db_, security::PlainSecrets::Instance());
    AddAccount("Main", url, "viewer", "pass");
  }

  std::int64_t AddAccount(std::string_view name, const std::string& url, std::string_view user, std::string_view password) {
    return (*db_.QuerySingle("INSERT INTO servers(name, server_url, username, password) VALUES(@p0,@p1,@p2,@p3) RETURNING id",
                             {name, url, user, password}))["id"]
        .get<std::int64_t>();
  }

  void Sync(std::int64_t id = 1) {
    engine_.SyncServer(*db_.QuerySingle("SELECT * FROM servers WHERE id=@p0", {id}), {});
    const std::optional<std::string> progress = data::ConfigStore::Get(db_, data::ConfigStore::SyncProgressKey(id));
    ASSERT_TRUE(progress);
    EXPECT_EQ(data::Json::parse(*progress)["step"], 8) << *progress;
  }

  // The index as the rows are, compared with the index a rebuild makes from them.
  void ExpectIndexAsRebuilt(std::int64_t id = 1) {
    const data::Json before = Stored(db_);
    SearchIndex::Rebuild(db_, id);
    EXPECT_EQ(FirstDifference(before, Stored(db_)), "");
  }

  const data::Database& db() const { return db_; }

 private:
  data::Database db_;
  host::HttpClientFactory factory_;
  host::HttpClient client_ = [this] {
    ProviderIdentity::ConfigureClients(factory_);
    return factory_.CreateClient(host::HttpClientNames::kXtreamApi);
  }();
  host::ManualClock clock_;
  SyncEngine engine_{db_, client_, clock_};
};

class SyncEquivalenceTest : public ::testing::Test {
 protected:
  std::unique_ptr<SyncedDatabase> Database(std::string_view name) {
    return std::make_unique<SyncedDatabase>(folder_ / std::string(name), provider_.BaseUrl());
  }
  // Every list reply of the account comes from `replies` (by action), else "[]".
  void Serve(const std::map<std::string, std::string>& replies) {
    provider_.Route("/player_api.php", [replies](const FakeRequest& request) {
      if (request.QueryValue("username") != "viewer") return FakeReply::Json(R"({"user_info":{"auth":0}})");
      const auto found = replies.find(request.QueryValue("action").value_or(""));
      return FakeReply::Json(found == replies.end() ? "[]" : found->second);
    });
  }

  morvanta::testing::TempFolder folder_;
  FakeProvider provider_;
  LogLines log_;
};

// A generated catalogue large enough for a fresh fill to make the film indexes at the end.
TEST_F(SyncEquivalenceTest, ChangedResyncLeavesWhatAFullSyncOfTheChangedCatalogueLeaves) {
  std::filesystem::create_directories(folder_ / "catalogue");
  const morvanta::testing::GeneratedCatalogue catalogue(folder_ / "catalogue", {300, 2500, 200, 12});
  ASSERT_GE(2500u, CatalogueStore::kRebuildIndexesFrom);
  catalogue.Serve(provider_, "viewer", "pass");

  auto changed = Database("changed.db");
  changed->Sync();
  changed->ExpectIndexAsRebuilt();
  const data::Json first = Stored(changed->db());

  // The same lists again write nothing.
  log_.Clear();
  changed->Sync();
  EXPECT_TRUE(log_.Containing(" updated (").empty());
  EXPECT_EQ(FirstDifference(first, Stored(changed->db())), "");

  catalogue.ChangeFilms(25, 40);
  changed->Sync();
  changed->ExpectIndexAsRebuilt();

  auto full = Database("full.db");
  full->Sync();
  EXPECT_EQ(FirstDifference(Stored(changed->db()), Stored(full->db())), "");
  EXPECT_NE(FirstDifference(first, Stored(full->db())), "");
}

// The shared fixtures, synced over a catalogue that differs in every way a list can: items
// edited, added, gone, moved between categories, and listed twice.
TEST_F(SyncEquivalenceTest, FixturesOverAnEarlierCatalogueMatchAFreshSync) {
  const std::string fixtures = (FakeProvider::FixturesDir() / "xtream").string();
  auto read = [&](std::string_view action) {
    std::ifstream in(fixtures + "/" + std::string(action) + ".json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  std::map<std::string, std::string> now;
  for (std::string_view action : {"get_live_categories", "get_live_streams", "get_vod_categories", "get_vod_streams",
                                  "get_series_categories", "get_series"}) {
    now[std::string(action)] = read(action);
  }
  std::map<std::string, std::string> earlier = {
      {"get_live_categories", R"([{"category_id":"1","category_name":"Old","parent_id":0}])"},
      {"get_live_streams", R"([{"stream_id":9001,"name":"Gone","category_id":"1"},
                              {"stream_id":9002,"name":"Twice","category_ids":[1,2]},
                              {"stream_id":9002,"name":"Twice again","category_ids":[3]}])"},
      {"get_vod_streams", R"([{"stream_id":9101,"name":"Old film","category_id":"7","plot":"gone soon"}])"},
      {"get_series", R"([{"series_id":9201,"name":"Old show","category_ids":[4,5]}])"},
  };
  // Items of the fixtures, edited, so that the later sync updates rows in place.
  auto edited = [](std::string text) {
    const std::size_t at = text.find("\"name\":\"");
    if (at != std::string::npos) text.insert(at + 8, "Earlier ");
    return text;
  };
  earlier["get_vod_streams"].insert(1, edited(now["get_vod_streams"].substr(1, now["get_vod_streams"].rfind(']') - 1)) + ",");
  earlier["get_series"].insert(1, edited(now["get_series"].substr(1, now["get_series"].rfind(']') - 1)) + ",");

  Serve(earlier);
  auto resynced = Database("resynced.db");
  resynced->Sync();
  resynced->ExpectIndexAsRebuilt();
  Serve(now);
  resynced->Sync();
  resynced->ExpectIndexAsRebuilt();

  auto fresh = Database("fresh.db");
  fresh->Sync();
  EXPECT_EQ(FirstDifference(Stored(resynced->db()), Stored(fresh->db())), "");
}

TEST_F(SyncEquivalenceTest, SearchFindsAnEditedTitleByItsNewWordsOnly) {
  std::map<std::string, std::string> replies = {
      {"get_vod_streams", R"([{"stream_id":1,"name":"Golden River","title":"Golden River","category_id":"1"},
                             {"stream_id":2,"name":"Quiet Harbour","category_id":"1"}])"}};
  Serve(replies);
  auto db = Database("rado.db");
  db->Sync();
  replies["get_vod_streams"] = R"([{"stream_id":1,"name":"Silver Lake","title":"Silver Lake","category_id":"1"},
                                  {"stream_id":2,"name":"Quiet Harbour","category_id":"1"}])";
  Serve(replies);
  db->Sync();
  auto matches = [&](std::string_view words) {
    return db->db().Query("SELECT content_id FROM fts_content WHERE fts_content MATCH @p0", {words}).size();
  };
  EXPECT_EQ(matches("silver"), 1u);
  EXPECT_EQ(matches("lake"), 1u);
  EXPECT_EQ(matches("golden"), 0u);
  EXPECT_EQ(matches("river"), 0u);
  EXPECT_EQ(matches("harbour"), 1u);
  db->ExpectIndexAsRebuilt();
}

// A changed list writes an item again whenever its stored row differs from what the list says,
// however the stored row came to differ: a text edited, a text turned NULL, a number stored as a
// text. Values no sync writes are kept.
TEST_F(SyncEquivalenceTest, StoredRowsThatDriftedFromTheListAreWrittenAgain) {
  std::map<std::string, std::string> replies = {
      {"get_live_streams", R"([{"stream_id":7,"name":"UK: News HD","num":3,"category_id":"2"},
                              {"stream_id":8,"name":"UK: Sport","num":4,"category_id":"2"}])"},
      {"get_vod_streams", R"([{"stream_id":1,"name":"Golden River","rating":"4,5","plot":"","added":"1700000000"},
                             {"stream_id":2,"name":"Quiet Harbour","rating":3,"plot":"Boats"},
                             {"stream_id":3,"name":"Third","category_ids":[1,2]}])"},
      {"get_series", R"([{"series_id":5,"name":"Show","backdrop_path":["a.jpg","b.jpg"],"last_modified":"12"}])"}};
  Serve(replies);
  auto db = Database("rado.db");
  db->Sync();
  const std::vector<std::string> drifts = {
      "UPDATE movies SET plot=NULL WHERE stream_id=1",
      "UPDATE movies SET rating='three' WHERE stream_id=2",
      "UPDATE movies SET name='Edited' WHERE stream_id=3",
      "UPDATE channels SET quality='SD' WHERE stream_id=8",
      "UPDATE channels SET base_name='News' WHERE stream_id=7",
      "UPDATE series SET backdrop='b.jpg' WHERE series_id=5",
  };
  for (const std::string& drift : drifts) db->db().Execute(drift);
  db->db().Execute("UPDATE movies SET is_featured=1 WHERE stream_id=2");
  // The lists change elsewhere (an item that is not stored), so each is read and stored again.
  for (auto& [action, list] : replies) list.insert(list.size() - 1, R"(,{"name":"no id"})");
  Serve(replies);
  db->Sync();
  EXPECT_EQ(db->db().QuerySingle("SELECT is_featured FROM movies WHERE stream_id=2").value()["is_featured"], 1);
  db->db().Execute("UPDATE movies SET is_featured=0");
  db->ExpectIndexAsRebuilt();

  auto fresh = Database("fresh.db");
  fresh->Sync();
  EXPECT_EQ(FirstDifference(Stored(db->db()), Stored(fresh->db())), "");
}

// A body that comes byte for byte as before is taken for the list stored before; any other body is
// read, and its fingerprint decides; a mark that no longer describes the stored list is passed over.
TEST_F(SyncEquivalenceTest, RawMarkStandsOnlyForTheBodyStoredBefore) {
  const std::string films = R"([{"stream_id":1,"name":"Golden River","category_id":"1"},{"stream_id":2,"name":"Quiet Harbour"}])";
  Serve({{"get_vod_streams", films}});
  auto db = Database("rado.db");
  db->Sync();
  auto mark = [&] { return data::ConfigStore::Get(db->db(), "sync_raw_1_streams_vod").value_or(""); };
  const std::string first = mark();
  EXPECT_TRUE(first.ends_with(";2")) << first;
  const data::Json stored = Stored(db->db());

  log_.Clear();
  db->Sync();
  EXPECT_EQ(log_.Containing("[sync] Server 1: vod unchanged (2 items)").size(), 1u);
  EXPECT_EQ(mark(), first);

  // The same list written otherwise: read again, found unchanged, the mark follows the new bytes.
  Serve({{"get_vod_streams", "\n " + films}});
  log_.Clear();
  db->Sync();
  EXPECT_EQ(log_.Containing("[sync] Server 1: vod unchanged (2 items)").size(), 1u);
  EXPECT_NE(mark(), first);
  EXPECT_EQ(FirstDifference(stored, Stored(db->db())), "");

  // The stored list changed by another way: the mark no longer counts.
  db->db().Execute("UPDATE sync_state SET last_hash='other' WHERE sync_key='streams_vod'");
  log_.Clear();
  db->Sync();
  EXPECT_EQ(log_.Containing("[sync] Server 1: vod updated (2 items)").size(), 1u);
  EXPECT_EQ(FirstDifference(stored, Stored(db->db())), "");
}

// A fresh fill of one account into tables another account already fills keeps the indexes and
// leaves the other account's rows as they were; into empty tables it makes the same indexes again.
TEST_F(SyncEquivalenceTest, FreshFillNeverTouchesAnotherAccount) {
  std::filesystem::create_directories(folder_ / "catalogue");
  const morvanta::testing::GeneratedCatalogue catalogue(folder_ / "catalogue", {100, 2200, 50, 6});
  catalogue.Serve(provider_, "viewer", "pass");
  auto db = Database("rado.db");
  const data::Json empty = Stored(db->db());
  db->Sync();
  const data::Json one = Stored(db->db());
  EXPECT_EQ(one["SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex%'"],
            empty["SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex%'"]);

  const std::int64_t second = db->AddAccount("Second", provider_.BaseUrl() + "/", "viewer", "pass");
  log_.Clear();
  db->Sync(second);
  EXPECT_EQ(log_.Containing(" updated (").size(), 3u);
  db->ExpectIndexAsRebuilt(second);
  // The first account's rows, alone, are as they were.
  data::Json first_again = Stored(db->db());
  for (auto& [query, rows] : first_again.items()) {
    std::vector<std::string> kept;
    for (const auto& row : rows) {
      const data::Json parsed = data::Json::parse(row.get<std::string>());
      if (!parsed.contains("server_id") || parsed["server_id"] != second) kept.push_back(row.get<std::string>());
    }
    if (query.find("config") == std::string::npos) rows = kept;
  }
  first_again["SELECT * FROM config WHERE key LIKE 'search_index_%'"] =
      one["SELECT * FROM config WHERE key LIKE 'search_index_%'"];
  EXPECT_EQ(FirstDifference(one, first_again), "");
}

}  // namespace
}  // namespace morvanta::providers
