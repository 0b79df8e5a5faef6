#include "parental/parental_gate.h"

#include <atomic>

#include <gtest/gtest.h>

#include "contract/binder.h"
#include "contract/json_results.h"
#include "host/cancellation.h"
#include "parental/parental_store.h"
#include "support/guide_database.h"
#include "support/temp_folder.h"

namespace morvanta::parental {
namespace {

using namespace morvanta::contract;

// The gate in front of a router with stand-ins of the routes it judges.
class ParentalGateTest : public ::testing::Test {
 protected:
  ParentalGateTest() {
    db().Execute("INSERT INTO servers(id, name, server_url) VALUES(3, 'three', 'http://127.0.0.1:1')");
    // Film 77 and channel 12 share category 7 and film 78 sits in category 8, so locking category
    // 7 separates a refused start from an allowed one.
    db().Execute("INSERT INTO movies(stream_id, server_id, category_id, name) VALUES(77, 3, '7', 'Locked'), "
                 "(78, 3, '8', 'Free')");
    db().Execute("INSERT INTO channels(stream_id, server_id, category_id, name) VALUES(12, 3, '7', 'Locked channel')");
    router_.Post("/api/streams/remux/start/{serverId:long}/{type}/{id:long}", [this](std::int64_t) { return Ran(); },
                 RequiredLong("serverId"));
    router_.Get("/api/streams/signed/{type}/{id:long}", [this](std::int64_t) { return Ran(); }, RequiredLong("server_id"));
    router_.Post("/api/channels/{streamId:long}/catchup", [this](std::int64_t) { return Ran(); },
                 RequiredLong("server_id"));
    router_.Get("/api/movies/", [this] { return host::Reply::Text(movies_status_, movies_, movies_type_); });
    router_.Get("/api/movies/{streamId:long}/info", [this] { return JsonResults::Node(Json::parse(film_)); });
    router_.Get("/api/xtream/categories/{contentType}", [this] { return JsonResults::Node(Json::parse(categories_)); });
    router_.Post("/api/servers/", [this] { return Ran(); });
    router_.Get("/api/servers/", [this] { return Ran(); });
    router_.Get("/api/other", [this] { return Ran(); });
    playback_ = PlaybackRoutes::Standard();
    // Built last, once the routes it judges are registered and playback_ is filled.
    gate_ = std::make_unique<ParentalGate>(db(), clock_, router_, playback_);
  }

  const data::Database& db() { return store_.db(); }
  // Counts the call, so a test can tell a route that never ran from one whose reply was replaced.
  host::Reply Ran() {
    ++ran_;
    return host::Reply::Text(200, "ran", "text/plain");
  }
  // Splits the target at the first '?': "/api/movies?server_id=3" becomes the path "/api/movies"
  // and the query "server_id=3". Nothing is decoded here, so escapes such as %76 reach the gate as
  // written. Without a gate argument the fixture's own gate handles the request.
  host::Reply Send(const std::string& method, const std::string& target, const ParentalGate* gate = nullptr,
                   std::stop_token cancel = {}) {
    host::Request request;
    request.cancel = std::move(cancel);
    request.method = method;
    const auto question = target.find('?');
    request.path = target.substr(0, question);
    if (question != std::string::npos) request.query = target.substr(question + 1);
    return (gate ? *gate : *gate_).Handle(request, [this](const host::Request& r) { return router_.Dispatch(r); });
  }
  // Only stores the profile. It restricts nothing until SetActiveProfile names it.
  std::int64_t Profile(const char* kind, const char* pin = nullptr) {
    const auto row = db().QuerySingle("INSERT INTO profiles(name, kind, pin_hash) VALUES('p', @p0, @p1) RETURNING id",
                                      {kind, pin ? data::DbValue(pin) : data::DbValue(nullptr)});
    return (*row)["id"].get<std::int64_t>();
  }
  // Locks are kept per content type, so the film and the channel each need a row although their
  // category id is the same.
  void LockCategory7(std::int64_t profile) {
    db().Execute("INSERT INTO profile_locked_categories VALUES(@p0, 3, 'vod', '7'), (@p0, 3, 'live', '7')", {profile});
  }

  testing::GuideDatabase store_;
  host::ManualClock clock_;
  Router router_;
  PlaybackRoutes playback_;
  // Declared after the store, clock, router and playback routes it is built from, so it is
  // destroyed before them.
  std::unique_ptr<ParentalGate> gate_;
  int ran_ = 0;
  int movies_status_ = 200;
  std::string movies_type_ = "application/json";
  std::string movies_ = R"([{"stream_id":77,"server_id":3,"category_id":"7","name":"Locked"},)"
                        R"({"stream_id":78,"server_id":3,"category_id":"8","name":"Free \u00e9","genre":"Drama"}])";
  std::string film_ = R"({"stream_id":78,"server_id":3,"category_id":"8","name":"Free","age_rating":"16"})";
  // One category for each outcome under a child: 7 can be locked by its id, 8 is rated out by its
  // name and 9 remains.
  std::string categories_ = R"([{"category_id":"7","category_name":"Locked"},{"category_id":"8","category_name":"XXX"},)"
                            R"({"category_id":"9","category_name":"Cartoons"}])";
};

TEST_F(ParentalGateTest, ALockedStartIsRefusedOnEverySpellingTheRouterAccepts) {
  const std::int64_t adult = Profile("adult");
  LockCategory7(adult);
  ParentalStore::SetActiveProfile(db(), adult);
  // Each row spells a locked start differently: letter case, a trailing slash, "+3" and "077" as
  // numbers, %76 for the letter v, and a blank before the server id. If the gate read a spelling
  // more strictly than the router, that spelling would play the locked item.
  const std::pair<const char*, const char*> locked[] = {
      {"POST", "/api/streams/remux/start/3/movie/77"},
      {"post", "/API/Streams/Remux/START/3/movie/77/"},
      {"POST", "/api/streams/remux/start/+3/vod/077"},
      {"POST", "/api/streams/remux/start/3/mo%76ie/77"},
      {"GET", "/api/streams/signed/movie/77?server_id=3"},
      {"GET", "/api/Streams/Signed/live/12?SERVER_ID=3"},
      {"GET", "/api/streams/signed/live/12/?Server_Id=%203&server_id="},
      {"POST", "/api/channels/12/catchup?server_id=3"},
      {"POST", "/api/CHANNELS/12/CatchUp/?server_id=3"},
  };
  for (const auto& [method, target] : locked) {
    const host::Reply reply = Send(method, target);
    EXPECT_EQ(reply.status, 403) << method << " " << target;
    EXPECT_EQ(reply.body, R"({"code":"parental.locked"})") << target;
    EXPECT_EQ(reply.content_type, "application/json");
  }
  // Still zero, so the refusals came before the route and did not merely replace its reply.
  EXPECT_EQ(ran_, 0);
  // The free film plays; a start the router would not run is left to the router.
  EXPECT_EQ(Send("POST", "/api/streams/remux/start/3/movie/78").status, 200);
  // An unreadable or absent server id gets the router's 400 and not the gate's 403, and the route
  // does not run.
  EXPECT_EQ(Send("GET", "/api/streams/signed/movie/77?server_id=x").status, 400);
  EXPECT_EQ(Send("GET", "/api/streams/signed/movie/77").status, 400);
  EXPECT_EQ(ran_, 1);
}

TEST_F(ParentalGateTest, AChildMayNotAdministerWhileAnAdultExists) {
  // No adult is created here because the guide database already holds one. That is why the UPDATE
  // below has to turn every profile into a child.
  const std::int64_t child = Profile("child");
  ParentalStore::SetActiveProfile(db(), child);
  const host::Reply refused = Send("POST", "/API/servers");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"code":"parental.child_cannot_administer"})");
  EXPECT_EQ(Send("GET", "/api/servers").status, 200);
  db().Execute("UPDATE profiles SET kind='child'");  // only children left
  EXPECT_EQ(Send("POST", "/api/servers").status, 200);
}

TEST_F(ParentalGateTest, CatalogueRepliesAreFilteredOnlyWhenRestricted) {
  // Taken before any profile is active, as the baseline: an adult without locks must get exactly
  // the same body.
  const host::Reply open = Send("GET", "/api/movies?server_id=3");
  const std::int64_t adult = Profile("adult");
  ParentalStore::SetActiveProfile(db(), adult);
  EXPECT_EQ(Send("GET", "/api/movies?server_id=3").body, open.body);

  LockCategory7(adult);
  const host::Reply filtered = Send("GET", "/api/movies?server_id=3");
  EXPECT_EQ(filtered.status, 200);
  EXPECT_EQ(filtered.body, R"([{"stream_id":78,"server_id":3,"category_id":"8","name":"Free \u00e9","genre":"Drama"}])");
  // The editing list is whole for an adult; a child while an adult exists gets it filtered.
  EXPECT_EQ(Send("GET", "/api/xtream/categories/vod?server_id=3&for_editing=1").body,
            JsonResults::Node(Json::parse(categories_)).body);
  const std::int64_t child = Profile("child");
  ParentalStore::SetActiveProfile(db(), child);
  LockCategory7(child);
  // Category 7 goes because it is locked and category 8 because its name is rated above the
  // child's limit.
  EXPECT_EQ(Send("GET", "/api/xtream/categories/vod?server_id=3&for_editing=1").body,
            R"([{"category_id":"9","category_name":"Cartoons"}])");
  // Not JSON, not 200, not a JSON content type, empty: passed on byte for byte.
  const std::tuple<int, const char*, const char*> untouched[] = {
      {200, "APPLICATION/JSON; charset=utf-8", "[{\"genre\":\"horror\"} x"},
      {404, "application/json", "[{\"genre\":\"horror\"}]"},
      {200, "text/plain", "[{\"genre\":\"horror\"}]"},
      {200, "application/json", ""},
  };
  // The child is still active here and would lose a horror row, so an unchanged body shows that
  // the reply was not filtered.
  for (const auto& [status, type, body] : untouched) {
    movies_status_ = status;
    movies_type_ = type;
    movies_ = body;
    const host::Reply reply = Send("GET", "/api/movies?server_id=3");
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.body, body) << type;
  }
  movies_status_ = 200;
  movies_type_ = "Application/Json";
  // The content type matches in any letter case. The 5 stays because only objects are judged, and
  // the blanks go once a row is removed.
  movies_ = R"( [ {"genre":"horror"} , 5 ] )";
  EXPECT_EQ(Send("GET", "/api/movies?server_id=3").body, "[5]");
}

TEST_F(ParentalGateTest, FilmDetailAgesAreRememberedForEveryProfile) {
  // No profile is active, so the reply passes whole, yet its rating of 16 must still be stored for
  // later viewers.
  const host::Reply adult_reply = Send("GET", "/api/movies/78/info?server_id=3");
  EXPECT_EQ(adult_reply.body, JsonResults::Node(Json::parse(film_)).body);
  const auto stored = db().QuerySingle("SELECT * FROM content_age_ratings");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["content_type"], "vod");
  EXPECT_EQ((*stored)["content_id"], 78);
  EXPECT_EQ((*stored)["min_age"], 16);
  EXPECT_EQ((*stored)["seen_at"], clock_.UnixSeconds());

  ParentalStore::SetActiveProfile(db(), Profile("child"));
  // The child has no stored limit and so gets 13. The film's 16 is above that, and a refused
  // detail becomes an empty object.
  EXPECT_EQ(Send("GET", "/api/movies/78/info?server_id=3").body, "{}");
  // The remembered age now keeps the film out of a child's list too.
  const Json listed = Json::parse(Send("GET", "/api/movies?server_id=3").body);
  // The row of film 78 says only "Drama", so the stored age alone removes it. Film 77 stays
  // because this child has no locks.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["stream_id"], 77);
}

TEST_F(ParentalGateTest, CatalogueRulesAreReadAsTheDatabaseWasBeforeTheRouteRan) {
  const std::int64_t child = Profile("child");
  ParentalStore::SetActiveProfile(db(), child);
  db().Execute("INSERT INTO profile_locked_categories VALUES(@p0, 3, 'series', '7')", {child});
  // The route locks and rates out the free film while it answers: this reply still shows it.
  router_.Get("/api/series/", [this] {
    // ran_ carries the child's profile id into the route in this test and is no counter. OR IGNORE
    // lets the second request run the same insert again.
    db().Execute("INSERT OR IGNORE INTO profile_locked_categories VALUES(@p0, 3, 'series', '8')", {ran_});
    db().Execute("INSERT OR REPLACE INTO content_age_ratings(content_type, content_id, server_id, min_age, seen_at) "
                 "VALUES('series', 78, 3, 18, 0)");
    return host::Reply::Text(200, R"([{"series_id":77,"category_id":"7"},{"series_id":78,"category_id":"8"}])",
                             "application/json");
  });
  ran_ = static_cast<int>(child);
  EXPECT_EQ(Send("GET", "/api/series?server_id=3").body, R"([{"series_id":78,"category_id":"8"}])");
  // The second request starts with the rows the first one wrote, so film 78 is now hidden as well.
  EXPECT_EQ(Send("GET", "/api/series?server_id=3").body, "[]");
}

TEST_F(ParentalGateTest, AFailedRulesLoadAnswersAsIfItHadFailedBeforeTheRoute) {
  const std::int64_t child = Profile("child");
  ParentalStore::SetActiveProfile(db(), child);
  // A child's rules need the remembered ages, so without this table loading them fails.
  db().Execute("DROP TABLE content_age_ratings");
  router_.Get("/api/series/", []() -> host::Reply { throw std::runtime_error("route failed"); });
  // The load's failure wins over a reply of any kind, and over the route's own failure.
  EXPECT_THROW(Send("GET", "/api/movies?server_id=3"), data::DatabaseError);
  movies_status_ = 404;
  // A 404 would be passed on unfiltered, but the failed load must still be reported.
  EXPECT_THROW(Send("GET", "/api/movies?server_id=3"), data::DatabaseError);
  EXPECT_THROW(Send("GET", "/api/movies/78/info?server_id=3"), data::DatabaseError);
  // This route throws a runtime_error of its own, and the caller must see the database error in
  // its place.
  EXPECT_THROW(Send("GET", "/api/series?server_id=3"), data::DatabaseError);
  EXPECT_THROW(Send("GET", "/api/streams/signed/movie/78?server_id=3"), data::DatabaseError);
}

TEST_F(ParentalGateTest, AClientLeavingStopsTheRulesLoad) {
  const std::int64_t child = Profile("child");
  ParentalStore::SetActiveProfile(db(), child);
  db().Execute("INSERT INTO profile_locked_categories VALUES(@p0, 3, 'series', '7')", {child});
  std::stop_source gone;
  gone.request_stop();
  // The token is already stopped when the request arrives, so the gate gives up with
  // OperationCancelled and returns no reply.
  EXPECT_THROW(Send("GET", "/api/movies?server_id=3", nullptr, gone.get_token()), host::OperationCancelled);
  EXPECT_EQ(ran_, 0);
  // Leaving while the route runs: the load stops or has finished; either way no locked row shows.
  for (int round = 0; round < 20; ++round) {
    std::stop_source leaving;
    // Captures this round's stop source by reference, so this handler must not be called after the
    // round ends.
    router_.Get("/api/series/", [this, &leaving] {
      leaving.request_stop();
      ++ran_;
      return host::Reply::Text(200, R"([{"series_id":1,"category_id":"7"}])", "application/json");
    });
    try {
      EXPECT_EQ(Send("GET", "/api/series?server_id=3", nullptr, leaving.get_token()).body, "[]");
    } catch (const host::OperationCancelled&) {
    }
  }
  // The route ran in every round, including those that ended in a cancellation.
  EXPECT_EQ(ran_, 20);
}

TEST_F(ParentalGateTest, RequestsOutsideTheFamiliesNeverTouchTheDatabase) {
  testing::TempFolder folder;
  // The folder does not exist, so any attempt to open this database fails. Replies of 200 and 404
  // therefore show that the gate asked it nothing.
  const data::Database missing(folder / "no-such-folder" / "rado.db");
  const ParentalGate gate(missing, clock_, router_, playback_);
  EXPECT_EQ(Send("GET", "/api/other", &gate).status, 200);
  EXPECT_EQ(Send("GET", "/api/nowhere", &gate).status, 404);
  EXPECT_EQ(Send("GET", "/api/servers", &gate).status, 200);
  // Administration depends on who is watching, so this request has to read the profiles and fails.
  EXPECT_ANY_THROW(Send("POST", "/api/servers", &gate));
}

}  // namespace
}  // namespace morvanta::parental
