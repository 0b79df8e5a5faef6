/*
 * Feeds provider lists to CatalogueStore and reads the tables back, covering column mapping,
 * lenient values, change detection, removal of vanished items and failure part-way. A store call
 * returns true when it wrote the list and false when the list equals the one recorded in
 * sync_state. Items, category links and that record have to change together, which the last test
 * checks by killing a second process in the middle of a store. The child shares the database file
 * and the generated list with its parent, so both sides must agree on server id and text.
 */
#include "providers/catalogue_store.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <sstream>
#include <stop_token>

#include <gtest/gtest.h>

#include "host/cancellation.h"
#include "host/clock.h"
#include "fake_provider.h"
#include "sync_test_support.h"

namespace morvanta::providers {
namespace {

// Reads in binary so the bytes reach the parser unaltered. A file that cannot be opened gives an
// empty string, not an error.
std::string XtreamFixture(std::string_view name) {
  std::ifstream in(testing::FakeProvider::FixturesDir() / "xtream" / std::string(name), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Couples a store to the database and server row of the base fixture. The clock is manual, so time
// moves when a test advances it, and it is declared before store_, which is constructed with it.
class CatalogueStoreTest : public CatalogueDbTest {
 protected:
  bool Streams(std::string_view type, std::string_view json) {
    return store_.StoreStreams(server_id_, type, SyncList::FromText(json));
  }
  bool Categories(std::string_view type, std::string_view json) {
    return store_.StoreCategories(server_id_, type, SyncList::FromText(json));
  }
  // When no row matches, a default Json takes the place of the empty optional.
  data::Json Row(std::string_view sql, const data::DbArgs& args = {}) { return db_.QuerySingle(sql, args).value_or(data::Json()); }
  // Ids are text and sort as text, so the expected lists must be in that order too.
  std::vector<std::string> Links(std::string_view type, std::int64_t id) {
    std::vector<std::string> ids;
    for (const auto& row : db_.Query("SELECT cat_id FROM content_categories WHERE server_id=@p0 AND content_type=@p1 "
                                     "AND content_id=@p2 ORDER BY cat_id",
                                     {server_id_, type, id})) {
      ids.push_back(row["cat_id"].get<std::string>());
    }
    return ids;
  }

  host::ManualClock clock_;
  CatalogueStore store_{db_, clock_};
  LogLines log_;
};

TEST_F(CatalogueStoreTest, StoresTheFixtureListsWithTheirColumns) {
  EXPECT_TRUE(Categories("live", XtreamFixture("get_live_categories.json")));
  EXPECT_TRUE(Streams("live", XtreamFixture("get_live_streams.json")));
  EXPECT_TRUE(Streams("vod", XtreamFixture("get_vod_streams.json")));
  EXPECT_TRUE(Streams("series", XtreamFixture("get_series.json")));

  EXPECT_EQ(Count("SELECT count(*) AS n FROM categories WHERE type='live'"), 5);
  const data::Json football = Row("SELECT * FROM categories WHERE name='Football'");
  EXPECT_EQ(football["num"], 1);  // the provider's parent id

  const data::Json channel = Row("SELECT * FROM channels WHERE stream_id=2");
  EXPECT_EQ(channel["name"], "Sports HD");
  // The trailing quality word is split off the name: "Sports HD" gives "Sports" and "HD". A name
  // without one leaves quality null, as for stream 1 below.
  EXPECT_EQ(channel["base_name"], "Sports");
  EXPECT_EQ(channel["quality"], "HD");
  EXPECT_EQ(channel["added"], 1735884153);
  EXPECT_EQ(channel["epg_channel_id"], "C679.263.ersatztv.org");
  EXPECT_TRUE(Row("SELECT quality FROM channels WHERE stream_id=1")["quality"].is_null());
  EXPECT_EQ(Links("live", 4), std::vector<std::string>{"2"});

  const data::Json film = Row("SELECT * FROM movies WHERE stream_id=935703");
  EXPECT_EQ(film["title"], "Summer Adventure");
  EXPECT_DOUBLE_EQ(film["rating"].get<double>(), 5.5);
  EXPECT_EQ(film["runtime_minutes"], 109);
  EXPECT_EQ(film["container_extension"], "mp4");

  const data::Json show = Row("SELECT * FROM series WHERE series_id=15120");
  EXPECT_DOUBLE_EQ(show["rating"].get<double>(), 7);
  EXPECT_EQ(show["backdrop"], "https://example-iptv.com/images/medical-heroes-backdrop.jpg");
  EXPECT_EQ(show["last_modified"], 1740596715);
  EXPECT_EQ(log_.Containing(": series updated (2 items)").size(), 1u);
}

TEST_F(CatalogueStoreTest, LenientItemValues) {
  ASSERT_TRUE(Streams("vod", R"([
    {"stream_id": "12.7", "name": "A", "rating": "4,5", "container_extension": ""},
    {"name": "no id"},
    {"stream_id": "x1", "name": "letters"},
    {"stream_id": 20, "name": "B", "container_extension": "mkv", "category_ids": [5, "5", "", 7], "category_id": 9},
    {"stream_id": 21, "name": "C", "category_ids": [], "category_id": 9},
    {"stream_id": 20, "name": "B later", "category_ids": [8]},
    "not an object"
  ])"));
  // Of seven entries, ids 12, 20 and 21 remain: "12.7" is cut to 12, the two entries for 20 share
  // a row, and the entries with no id, with letters as id or not being an object are skipped.
  EXPECT_EQ(Count("SELECT count(*) AS n FROM movies"), 3);
  const data::Json first = Row("SELECT * FROM movies WHERE stream_id=12");
  // A comma counts as the decimal sign here, so "4,5" is 4.5. Episode durations read a comma
  // differently.
  EXPECT_DOUBLE_EQ(first["rating"].get<double>(), 4.5);
  EXPECT_DOUBLE_EQ(first["rating_5based"].get<double>(), 0);
  EXPECT_EQ(first["container_extension"], "mp4");
  // Two items with one id: the later values, the links of both.
  const data::Json twice = Row("SELECT * FROM movies WHERE stream_id=20");
  EXPECT_EQ(twice["name"], "B later");
  // The later item has no extension, so the default mp4 replaces the earlier mkv; values of the
  // two items are not merged.
  EXPECT_EQ(twice["container_extension"], "mp4");
  // From the first item, 5 and "5" are one link and the empty id is dropped; the second adds 8.
  // The single category_id 9 is ignored because category_ids has entries, whereas item 21 falls
  // back to it because its array is empty.
  EXPECT_EQ(Links("vod", 20), (std::vector<std::string>{"5", "7", "8"}));
  EXPECT_EQ(Links("vod", 21), std::vector<std::string>{"9"});

  ASSERT_TRUE(Streams("series", R"([
    {"series_id": 1, "name": "two", "backdrop_path": ["http://a/1.jpg", "http://a/2.jpg"]},
    {"series_id": 2, "name": "none", "backdrop_path": []},
    {"series_id": 3, "name": "plain", "backdrop_path": "http://a/3.jpg"}
  ])"));
  // An array gives its first entry, an empty array an empty string, and a plain string is taken as
  // it is.
  EXPECT_EQ(Row("SELECT backdrop FROM series WHERE series_id=1")["backdrop"], "http://a/1.jpg");
  EXPECT_EQ(Row("SELECT backdrop FROM series WHERE series_id=2")["backdrop"], "");
  EXPECT_EQ(Row("SELECT backdrop FROM series WHERE series_id=3")["backdrop"], "http://a/3.jpg");

  ASSERT_TRUE(Categories("vod", R"([{"category_name": "no id"}, {"category_id": "3", "category_name": "x", "parent_id": "n/a"}])"));
  // Unlike a stream, a category without an id is still stored, under an empty id. A parent id that
  // is not a number becomes 0.
  EXPECT_EQ(Row("SELECT cat_id FROM categories WHERE name='no id'")["cat_id"], "");
  EXPECT_EQ(Row("SELECT num FROM categories WHERE cat_id='3'")["num"], 0);
}

TEST_F(CatalogueStoreTest, UnchangedListWritesNothing) {
  const std::string list = XtreamFixture("get_live_streams.json");
  ASSERT_TRUE(Categories("live", XtreamFixture("get_live_categories.json")));
  ASSERT_TRUE(Streams("live", list));
  const data::Json before = db_.Query("SELECT * FROM sync_state ORDER BY sync_key");
  // An hour passes so that a time written again by the second pass would differ from the snapshot.
  clock_.Advance(std::chrono::hours(1));
  log_.Clear();

  EXPECT_FALSE(Categories("live", XtreamFixture("get_live_categories.json")));
  EXPECT_FALSE(Streams("live", list));
  EXPECT_EQ(db_.Query("SELECT * FROM sync_state ORDER BY sync_key"), before);
  // The unchanged categories add no line of their own; the one line comes from the streams.
  EXPECT_EQ(log_.All(), std::vector<std::string>{"[sync] Server " + std::to_string(server_id_) + ": live unchanged (4 items)"});

  // A change in a member that is not stored still counts as a change.
  std::string resorted = list;
  // 16 is the length of the text being searched for, quotes included. If the fixture lost that
  // member, find would return npos and replace would throw, ending the test instead of passing it
  // by accident.
  resorted.replace(resorted.find("\"custom_sid\": \"\""), 16, "\"custom_sid\": \"9\"");
  EXPECT_TRUE(Streams("live", resorted));
}

TEST_F(CatalogueStoreTest, VanishedItemsAndTheirLinksGo) {
  std::string big = "[";
  // The second pair of parentheses makes a std::string first; without it, two character pointers
  // would be added, which does not compile.
  for (int id = 1; id <= 1300; ++id) big += (id > 1 ? "," : "") + ("{\"stream_id\":" + std::to_string(id) + ",\"name\":\"n\",\"category_id\":\"1\"}");
  big += "]";
  ASSERT_TRUE(Streams("live", big));
  // Channel 7 is in both lists, so it keeps its row while its link moves from category 1 to 2. The
  // other 1299 go with their links, and the entry with id "x" is never stored.
  ASSERT_TRUE(Streams("live", R"([{"stream_id": 7, "name": "kept", "category_id": "2"}, {"stream_id": "x", "name": "dropped"}])"));
  EXPECT_EQ(Count("SELECT count(*) AS n FROM channels"), 1);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM content_categories"), 1);
  EXPECT_EQ(Links("live", 7), std::vector<std::string>{"2"});

  // An empty list is a valid answer and clears the type; it is not taken for a failed download.
  ASSERT_TRUE(Streams("live", "[]"));
  EXPECT_EQ(Count("SELECT count(*) AS n FROM channels"), 0);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM content_categories"), 0);
  EXPECT_EQ(log_.Containing(": live updated (0 items)").size(), 1u);
}

// A stored series has to be updated in place: is_featured is not part of the list, so deleting and
// inserting the row would lose it, and the episodes hang on the same series id.
TEST_F(CatalogueStoreTest, UpdatingASeriesKeepsItsEpisodesAndFlags) {
  ASSERT_TRUE(Streams("series", R"([{"series_id": 1, "name": "Show"}])"));
  db_.Execute("UPDATE series SET is_featured=1");
  db_.Execute("INSERT INTO episodes(ep_id, series_id, server_id, season_num, episode_num) VALUES(1, 1, @p0, 1, 1)", {server_id_});
  ASSERT_TRUE(Streams("series", R"([{"series_id": 1, "name": "Show, renamed"}])"));
  EXPECT_EQ(Row("SELECT name, is_featured FROM series")["is_featured"], 1);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM episodes"), 1);
}

TEST_F(CatalogueStoreTest, FailedStoreKeepsThePreviousCatalogue) {
  ASSERT_TRUE(Streams("live", XtreamFixture("get_live_streams.json")));
  std::string big = "[";
  for (int id = 100; id < 2000; ++id) big += (id > 100 ? "," : "") + ("{\"stream_id\":" + std::to_string(id) + ",\"name\":\"n\"}");
  big += "]";
  std::stop_source stop;
  stop.request_stop();
  // The stop is requested before the call, yet the list is valid, so the exception comes from the
  // token and not from the data.
  EXPECT_THROW(store_.StoreStreams(server_id_, "live", SyncList::FromText(big), stop.get_token()), host::OperationCancelled);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM channels"), 4);
  // The failed list still counts as changed next time.
  EXPECT_TRUE(Streams("live", big));
  // Ids 100 to 1999 make 1900 rows; the four fixture channels are gone because the new list does
  // not contain them.
  EXPECT_EQ(Count("SELECT count(*) AS n FROM channels"), 1900);
}

// Builds 60000 channels, ids 100 to 60099, all in category 3. The text is the same on each call,
// so the parent can compute the hash the child would have recorded. The size keeps the write
// transaction open long enough to be caught.
std::string ManyChannels() {
  std::string big = "[";
  for (int id = 100; id < 60100; ++id) {
    big += (id > 100 ? "," : "") + ("{\"stream_id\":" + std::to_string(id) + ",\"name\":\"Channel HD\",\"category_id\":\"3\"}");
  }
  return big + "]";
}

// The process that gets killed: this test binary again, storing into the parent's database.
TEST(CatalogueStoreChild, StoreIntoGivenDatabase) {
  // Without this variable the test skips itself, so an ordinary run of the whole binary does not
  // start a store here.
  const char* path = std::getenv("MORVANTA_STORE_CHILD_DB");
  if (path == nullptr) GTEST_SKIP() << "runs only as the child of the kill test";
  data::Database db{path};
  host::ManualClock clock;
  // Server id 1 is fixed here; the parent asserts that its own server has that id before it spawns
  // the child.
  CatalogueStore(db, clock).StoreStreams(1, "live", SyncList::FromText(ManyChannels()));
}

TEST_F(CatalogueStoreTest, KilledProcessLeavesTheOldOrTheNewCatalogueWhole) {
  ASSERT_TRUE(Streams("live", XtreamFixture("get_live_streams.json")));
  ASSERT_EQ(server_id_, 1);
  const std::string db_variable = "MORVANTA_STORE_CHILD_DB=" + (folder_ / "rado.db").string();
  std::string filter = "--gtest_filter=CatalogueStoreChild.StoreIntoGivenDatabase";
  // On Linux this link resolves inside the spawned process, which still runs this binary at that
  // moment, so the test starts itself again whatever its path.
  std::string program = "/proc/self/exe";
  char* child_argv[] = {program.data(), filter.data(), nullptr};
  // Holds pointers, not copies: the inherited variables plus one more, ended by a null pointer.
  // db_variable must therefore live until the spawn call has returned.
  std::vector<char*> child_env;
  for (char** variable = environ; *variable != nullptr; ++variable) child_env.push_back(*variable);
  child_env.push_back(const_cast<char*>(db_variable.c_str()));
  child_env.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, child_argv, child_env.data()), 0);
  // Killed as soon as the store holds its write transaction.
  {
    data::Connection probe = db_.Open();
    // With no waiting time, a held write lock is reported at once. With a timeout, the probe would
    // sit through the child's transaction and notice it too late.
    probe.Execute("PRAGMA busy_timeout=0");
    for (int i = 0; i < 20000; ++i) {
      try {
        // Success means nobody is writing yet, so the lock is given back straight away for the
        // child to take. A busy error means another connection holds it, which ends the loop;
        // other errors are passed on. After 20000 tries of at least a millisecond each, the test
        // goes on regardless.
        probe.Execute("BEGIN IMMEDIATE");
        probe.Execute("ROLLBACK");
      } catch (const data::DatabaseError& e) {
        if (e.IsBusy()) break;
        throw;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // SIGKILL cannot be caught, so the child gets no chance to roll back itself. Waiting for it
  // before counting makes sure the process has ended and its file locks are released.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);

  const std::int64_t channels = Count("SELECT count(*) AS n FROM channels");
  const std::int64_t links = Count("SELECT count(*) AS n FROM content_categories WHERE cat_id='3'");
  const std::int64_t state = Count("SELECT count(*) AS n FROM sync_state WHERE last_hash=@p0",
                                   {SyncList::FromText(ManyChannels()).hash()});
  // Four channels means the old catalogue, so neither links to category 3 nor the new hash may
  // exist. Any other count must be the complete new one, with all three numbers agreeing; a kill
  // that came after the commit ends up there.
  if (channels == 4) {
    EXPECT_EQ(links, 0);
    EXPECT_EQ(state, 0);
  } else {
    EXPECT_EQ(channels, 60000);
    EXPECT_EQ(links, 60000);
    EXPECT_EQ(state, 1);
  }
}

}  // namespace
}  // namespace morvanta::providers
