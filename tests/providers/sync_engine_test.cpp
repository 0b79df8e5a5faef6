/*
 * Runs the sync engine end to end: a fake provider serves fixture lists over HTTP, and the engine
 * stores them in a real catalogue database. A full sync asks for categories and streams of live,
 * vod and series in turn, writes what changed, rebuilds the search index when needed and records
 * its progress in config. The tests read the outcome from the tables, the progress record, the
 * captured log lines and the requests the provider saw. A manual clock makes the recorded times
 * exact.
 */
#include "providers/sync_engine.h"

#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "data/config_store.h"
#include "host/clock.h"
#include "host/http_client_factory.h"
#include "providers/provider_identity.h"
#include "providers/search_index.h"
#include "support/fake_provider.h"
#include "sync_test_support.h"

namespace morvanta::providers {
namespace {

using morvanta::testing::FakeProvider;
using morvanta::testing::FakeReply;
using morvanta::testing::FakeRequest;

// The blank here and the "&" and "/" in the password must be encoded in a query, so each request
// also checks the encoding.
constexpr std::string_view kUser = "viewer one";
constexpr std::string_view kPassword = "s3cr&t/pass";

// The fixture catalogue of one account, with replies of chosen actions replaced.
void ServeCatalogue(FakeProvider& provider, std::map<std::string, FakeReply> overrides = {}) {
  FakeProvider::FixturesDir();  // a missing folder fails the test here, not inside the server
  // The overrides are copied into the handler, which runs for requests that come after this
  // function has returned.
  provider.Route("/player_api.php", [overrides](const FakeRequest& request) {
    // Wrong credentials get an object where a list is expected, so an encoding mistake shows up as
    // a failed sync rather than as missing rows.
    if (request.QueryValue("username") != kUser || request.QueryValue("password") != kPassword) {
      return FakeReply::Json(R"({"user_info":{"auth":0}})");
    }
    const std::string action = request.QueryValue("action").value_or("");
    // Overrides are looked up by action name; an action without one is answered from the fixture
    // file of the same name.
    if (auto it = overrides.find(action); it != overrides.end()) return it->second;
    return FakeReply::Fixture("xtream/" + action + ".json", "application/json");
  });
}

class SyncEngineTest : public CatalogueDbTest {
 protected:
  // Points the base fixture's account at the fake provider. The closing slash is added on purpose,
  // so the engine has to cope with it when it forms the request address.
  SyncEngineTest() {
    db_.Execute("UPDATE servers SET server_url=@p0, username=@p1, password=@p2 WHERE id=@p3",
                {provider_.BaseUrl() + "/", kUser, kPassword, server_id_});
  }

  data::Json Server(std::int64_t id) const { return *db_.QuerySingle("SELECT * FROM servers WHERE id=@p0", {id}); }
  data::Json Progress(std::int64_t id) const {
    // An account without a progress record gives a null Json, which tests use to show that no full
    // sync touched it.
    const auto text = data::ConfigStore::Get(db_, data::ConfigStore::SyncProgressKey(id));
    return text ? data::Json::parse(*text) : data::Json();
  }
  std::int64_t Rows(std::string_view table) const {
    // The table name is joined into the SQL because a bound parameter cannot stand for a table;
    // callers pass literals only.
    return Count("SELECT count(*) AS n FROM " + std::string(table) + " WHERE server_id=@p0", {server_id_});
  }

  FakeProvider provider_;
  host::HttpClientFactory factory_;
  // The clients must be configured before one is created, and factory_ must already exist, so this
  // member has to stay below it.
  host::HttpClient client_ = [this] {
    ProviderIdentity::ConfigureClients(factory_);
    return factory_.CreateClient(host::HttpClientNames::kXtreamApi);
  }();
  host::ManualClock clock_;
  // Built from db_, client_ and clock_, so it is declared after them and destroyed before them.
  SyncEngine engine_{db_, client_, clock_};
  LogLines log_;
};

TEST_F(SyncEngineTest, FullSyncFillsTheCatalogueAndTheIndex) {
  ServeCatalogue(provider_);
  engine_.SyncServer(Server(server_id_), {});

  EXPECT_EQ(Rows("categories"), 15);
  EXPECT_EQ(Rows("channels"), 4);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM channels WHERE base_name='Sports' AND quality='HD'"), 1);
  EXPECT_EQ(Rows("movies"), 2);
  EXPECT_EQ(Rows("series"), 2);
  // Four channels, two movies and two series make eight; categories are not indexed.
  EXPECT_EQ(Count("SELECT count(*) AS n FROM fts_content WHERE server_id=@p0", {server_id_}), 8);
  EXPECT_EQ(Server(server_id_)["last_sync"], clock_.UnixSeconds());

  const data::Json progress = Progress(server_id_);
  // Compared as text, so the order of the members and the absence of others, such as "subject",
  // are checked as well.
  EXPECT_EQ(progress.dump(), R"({"step":8,"message":"sync.message.ready","timestamp":)" + std::to_string(clock_.UnixSeconds()) + "}");

  const std::string id = std::to_string(server_id_);
  std::vector<std::string> steps;
  for (const auto& line : log_.Containing(": step ")) steps.push_back(line);
  // Steps 0 to 8, one line each, make nine.
  ASSERT_EQ(steps.size(), 9u);
  EXPECT_EQ(steps.front(), "[sync] Server " + id + ": step 0");
  EXPECT_EQ(steps.back(), "[sync] Server " + id + ": step 8");
  EXPECT_EQ(log_.Containing("[sync] Server " + id + " finished").size(), 1u);

  // Six requests, in pass order, each with the shared User-Agent; the password never printed.
  const auto requests = provider_.Requests();
  ASSERT_EQ(requests.size(), 6u);
  const std::vector<std::string> actions = {"get_live_categories", "get_live_streams", "get_vod_categories",
                                            "get_vod_streams",     "get_series_categories", "get_series"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].QueryValue("action"), actions[i]);
    EXPECT_EQ(requests[i].Header("User-Agent"), std::string(ProviderIdentity::kUserAgent));
  }
  // The raw query as sent: the blank is %20, "&" is %26 and "/" is %2F.
  EXPECT_EQ(requests[0].query, "username=viewer%20one&password=s3cr%26t%2Fpass&action=get_live_categories");
  for (const auto& line : log_.All()) {
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    // The encoded form is searched for too, since a logged request address would hold the password
    // that way and slip past the check above.
    EXPECT_EQ(line.find("s3cr%26t"), std::string::npos) << line;
  }
}

TEST_F(SyncEngineTest, RefusedFilmListKeepsWhatWasStoredBefore) {
  ServeCatalogue(provider_, {{"get_vod_streams", FakeReply::Status(403)}});
  engine_.SyncServer(Server(server_id_), {});

  const data::Json progress = Progress(server_id_);
  EXPECT_EQ(progress["step"], -1);
  EXPECT_EQ(progress["message"], "sync.message.refused");
  EXPECT_EQ(progress["subject"], "sync.asked.vod_list");
  EXPECT_EQ(log_.Containing("[sync] get_vod_streams refused with status 403").size(), 1u);
  // The live pass had finished before the film list was refused, so its four channels stay.
  EXPECT_EQ(Rows("channels"), 4);
  // The vod categories were answered properly, yet none are stored, because the film list of the
  // same pass failed.
  EXPECT_EQ(Count("SELECT count(*) AS n FROM categories WHERE type='vod'"), 0);
  EXPECT_EQ(Rows("movies"), 0);
  // A failed run does not set last_sync, so the account does not count as recently synced.
  EXPECT_TRUE(Server(server_id_)["last_sync"].is_null());
  // The index holds what was stored.
  EXPECT_EQ(Count("SELECT count(*) AS n FROM fts_content"), 4);
  EXPECT_EQ(log_.Containing(" failed: SyncFailedException").size(), 1u);
}

TEST_F(SyncEngineTest, ProviderFailuresEndAsTheirMessage) {
  struct Case {
    std::string_view name;
    std::string action;
    FakeReply reply;
    std::string message;
    std::string subject;
  };
  // Each case breaks one action and names the message and subject to expect. An object, a web page
  // or an empty body in place of a list is "unexpected", while a connection cut without an answer
  // is "unreachable".
  const Case cases[] = {
      {"an account refusal object", "get_live_categories", FakeReply::Json(R"({"user_info":{"auth":0}})"),
       "sync.message.unexpected", "sync.asked.live_categories"},
      {"an html page", "get_series", FakeReply::Html(), "sync.message.unexpected", "sync.asked.series_list"},
      {"an empty body", "get_vod_categories", FakeReply::Json(""), "sync.message.unexpected", "sync.asked.vod_categories"},
      {"a dropped connection", "get_live_streams", FakeReply{.cut = FakeReply::Cut::Drop}, "sync.message.unreachable",
       "sync.asked.live_list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The database is shared by all cases, but the log starts empty for each, so the check for
    // refusal lines looks at this case alone.
    log_.Clear();
    ServeCatalogue(provider_, {{c.action, c.reply}});
    engine_.SyncServer(Server(server_id_), {});
    const data::Json progress = Progress(server_id_);
    EXPECT_EQ(progress["step"], -1);
    EXPECT_EQ(progress["message"], c.message);
    EXPECT_EQ(progress["subject"], c.subject);
    // None of these replies carries a refusing status, so the line written for the 403 above must
    // not appear.
    EXPECT_TRUE(log_.Containing("refused with status").empty());
  }
  // The first failure stored nothing, so no quiet rebuild ran then.
  EXPECT_TRUE(Server(server_id_)["last_sync"].is_null());
}

TEST_F(SyncEngineTest, UnreachableProviderAndCancellation) {
  // Nothing listens on this port, so the very first request fails; that is why the subject is the
  // live categories.
  db_.Execute("UPDATE servers SET server_url=@p0", {"http://127.0.0.1:" + std::to_string(FakeProvider::UnusedPort())});
  engine_.SyncServer(Server(server_id_), {});
  EXPECT_EQ(Progress(server_id_)["message"], "sync.message.unreachable");
  EXPECT_EQ(Progress(server_id_)["subject"], "sync.asked.live_categories");

  // Stopped before it began: the outcome is still recorded.
  db_.Execute("UPDATE servers SET server_url=@p0", {provider_.BaseUrl()});
  ServeCatalogue(provider_);
  std::stop_source stop;
  stop.request_stop();
  // Cancellation does not leave SyncServer as an exception: the call returns, and step -1 is
  // recorded in spite of the stop.
  engine_.SyncServer(Server(server_id_), stop.get_token());
  EXPECT_EQ(Progress(server_id_)["step"], -1);
  EXPECT_EQ(Rows("channels"), 0);
}

TEST_F(SyncEngineTest, UnchangedResyncWritesNoCatalogue) {
  ServeCatalogue(provider_);
  engine_.SyncServer(Server(server_id_), {});
  // Snapshots of the state rows and, further down, of the index are compared after the second run.
  const data::Json state = db_.Query("SELECT * FROM sync_state ORDER BY sync_key");
  // Only the lists' own rows: the index keeps its marker in config.
  EXPECT_EQ(db_.QuerySingle("SELECT group_concat(sync_key, ',') AS k FROM (SELECT sync_key FROM sync_state "
                            "ORDER BY sync_key)")
                ->at("k"),
            "cats_live,cats_series,cats_vod,streams_live,streams_series,streams_vod");
  // The rowid is selected as well, so rows written anew under other ids would show even with the
  // same text.
  const data::Json index = db_.Query("SELECT rowid, * FROM fts_content ORDER BY rowid");
  // Time has to move, or an unchanged last_sync could not be told from a renewed one.
  clock_.Advance(std::chrono::hours(5));
  log_.Clear();

  engine_.SyncServer(Server(server_id_), {});
  const std::string id = std::to_string(server_id_);
  // One line for each of live, vod and series.
  EXPECT_EQ(log_.Containing(" unchanged (").size(), 3u);
  EXPECT_EQ(log_.Containing("[sync] Server " + id + ": vod unchanged (2 items)").size(), 1u);
  EXPECT_TRUE(log_.Containing(" updated (").empty());
  EXPECT_TRUE(log_.Containing("[search]").empty());
  // Equal five hours later, so an unchanged list does not even touch its state row.
  EXPECT_EQ(db_.Query("SELECT * FROM sync_state ORDER BY sync_key"), state);
  EXPECT_EQ(db_.Query("SELECT rowid, * FROM fts_content ORDER BY rowid"), index);
  EXPECT_EQ(Progress(server_id_)["step"], 8);
  // last_sync moves on all the same: it records that the account was checked, not that something
  // changed.
  EXPECT_EQ(Server(server_id_)["last_sync"], clock_.UnixSeconds());

  // An index that lost its rows outside the sync is rebuilt even when the lists did not change.
  db_.Execute("DELETE FROM config WHERE key=@p0", {SearchIndex::MarkerKey(server_id_)});
  // The index rows are still there; the missing marker alone makes the index count as out of date.
  // The log has held no search line since it was cleared, so the one found now belongs to this
  // run.
  engine_.SyncServer(Server(server_id_), {});
  EXPECT_EQ(log_.Containing("[search]").size(), 1u);
}

// Lone surrogate escapes in names become U+FFFD; the items are stored, not skipped, and items
// stored by an earlier sync are not deleted as vanished.
TEST_F(SyncEngineTest, LoneSurrogatesInNamesKeepTheirItems) {
  ServeCatalogue(provider_);
  engine_.SyncServer(Server(server_id_), {});
  // The starting point: with four channels stored, a later list that lost items would show as
  // deletions.
  ASSERT_EQ(Rows("channels"), 4);

  // In raw strings the escapes reach the JSON parser as written. The cases are a lone high
  // surrogate at the end, a lone low one at the start, and an escaped backslash before "ud83d"
  // together with a valid pair.
  const std::string categories_list =
      R"([{"category_id":"1","category_name":"Sports \ud83d","parent_id":0},)"
      R"( {"category_id":"2","category_name":"\udc00News","parent_id":0},)"
      R"( {"category_id":"9","category_name":"\\ud83d kept as written \ud83d\ude00","parent_id":0}])";
  const std::string streams_list =
      R"([{"num":1,"name":"Caf\u00e9 \ud83d","stream_id":1,"stream_type":"live","category_id":"1"},)"
      R"( {"num":2,"name":"\udc00 Sports HD","stream_id":2,"stream_type":"live","category_id":"9"},)"
      R"( {"num":3,"name":"\ud83d\ud83d","stream_id":77,"stream_type":"live","category_id":"2"}])";
  ServeCatalogue(provider_, {{"get_live_categories", FakeReply::Json(categories_list)},
                             {"get_live_streams", FakeReply::Json(streams_list)}});
  engine_.SyncServer(Server(server_id_), {});

  // U+FFFD, the replacement character, in UTF-8.
  const std::string fffd = "\xEF\xBF\xBD";
  // Gives "(missing)" when there is no row, so a skipped item fails with a readable difference.
  auto name = [&](std::string_view sql, std::int64_t id) {
    const auto row = db_.QuerySingle(std::string(sql), {server_id_, id});
    return row ? (*row)["name"].get<std::string>() : std::string("(missing)");
  };
  const char* channel = "SELECT name FROM channels WHERE server_id=@p0 AND stream_id=@p1";
  EXPECT_EQ(name(channel, 1), "Caf\xC3\xA9 " + fffd);
  EXPECT_EQ(name(channel, 2), fffd + " Sports HD");
  // Two high surrogates in a row do not form a pair, so each is replaced on its own.
  EXPECT_EQ(name(channel, 77), fffd + fffd);
  // The new list has three channels where four were stored, so those no longer listed were removed
  // and the three listed ones all kept.
  EXPECT_EQ(Rows("channels"), 3);
  const char* category = "SELECT name FROM categories WHERE server_id=@p0 AND type='live' AND cat_id=@p1";
  EXPECT_EQ(name(category, 1), "Sports " + fffd);
  EXPECT_EQ(name(category, 2), fffd + "News");
  EXPECT_EQ(name(category, 9), "\\ud83d kept as written \xF0\x9F\x98\x80");
  EXPECT_EQ(Count("SELECT count(*) AS n FROM categories WHERE server_id=@p0 AND type='live'", {server_id_}), 3);
}

TEST_F(SyncEngineTest, OneSyncPerAccountAtATime) {
  ServeCatalogue(provider_);
  // Holds the first sync in its opening request for 400 ms, long enough for the calls below to
  // meet it. The body is an empty list, which is a valid answer, so that sync still runs to its
  // end.
  provider_.InjectFault("/player_api.php", FakeReply{.body = "[]", .delay = std::chrono::milliseconds(400)});
  std::thread first([&] { engine_.SyncServer(Server(server_id_), {}); });
  while (provider_.RequestCount("/player_api.php") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  // Made while the other thread is inside its sync: both this call and the next return at once,
  // leave a log line and send no request.
  engine_.SyncServer(Server(server_id_), {});
  engine_.SyncStreams("vod", Server(server_id_), server_id_, {});
  // The counts and the progress below are final only after the first sync has ended.
  first.join();

  const std::string id = std::to_string(server_id_);
  EXPECT_EQ(log_.Containing("[sync] Server " + id + " is already syncing, second run skipped").size(), 1u);
  EXPECT_EQ(log_.Containing("[sync] Server " + id + " is already syncing, vod left to it").size(), 1u);
  EXPECT_EQ(provider_.RequestCount("/player_api.php"), 6u);  // the first sync's only
  EXPECT_EQ(Progress(server_id_)["step"], 8);

  // Once it has ended, the account can sync again.
  engine_.SyncStreams("vod", Server(server_id_), server_id_, {});
  // Just one more request: SyncStreams asks for the stream list and not for its categories.
  EXPECT_EQ(provider_.RequestCount("/player_api.php"), 7u);
}

TEST_F(SyncEngineTest, SyncStreamsStoresOneListOnly) {
  ServeCatalogue(provider_);
  // Types match exactly and in lower case; even "movie", used as a type elsewhere, is refused in
  // favour of "vod".
  for (std::string_view type : {"VOD", "movie", ""}) {
    try {
      engine_.SyncStreams(type, Server(server_id_), server_id_, {});
      ADD_FAILURE() << "accepted " << type;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Unknown content type: " + std::string(type));
    }
  }
  // The type is checked before anything is sent.
  EXPECT_EQ(provider_.RequestCount(), 0u);

  engine_.SyncStreams("vod", Server(server_id_), server_id_, {});
  EXPECT_EQ(Rows("movies"), 2);
  // The films are stored without their categories, and neither a progress record nor an index
  // rebuild follows, unlike in a full sync.
  EXPECT_EQ(Rows("categories"), 0);
  EXPECT_TRUE(Progress(server_id_).is_null());
  EXPECT_EQ(Count("SELECT count(*) AS n FROM fts_content"), 0);

  // Another answer than a list is passed over quietly.
  ServeCatalogue(provider_, {{"get_series", FakeReply::Status(500)}});
  log_.Clear();
  engine_.SyncStreams("series", Server(server_id_), server_id_, {});
  EXPECT_EQ(Rows("series"), 0);
  // A status of 500 leaves no row, no log line and no exception, where a full sync would record a
  // failure.
  EXPECT_TRUE(log_.All().empty());
}

TEST_F(SyncEngineTest, DeltaSyncPicksAccountsByAge) {
  ServeCatalogue(provider_);
  const std::int64_t now = clock_.UnixSeconds();
  // Three hours is 10800 seconds, below the minimum age of 14400, so the first run skips this
  // account.
  db_.Execute("UPDATE servers SET last_sync=@p0 WHERE id=@p1", {now - 3 * 3600, server_id_});
  // Without a last_sync the account is always due.
  const std::int64_t never = AddServer("Never", provider_.BaseUrl(), kUser, kPassword);
  const std::int64_t future = AddServer("Future", provider_.BaseUrl(), kUser, kPassword);
  // A time ahead of the clock gives an age of -3600 seconds, which counts as recent.
  db_.Execute("UPDATE servers SET last_sync=@p0 WHERE id=@p1", {now + 3600, future});
  // Playlist accounts and inactive ones are left out whatever their age, as the second run
  // confirms.
  const std::int64_t playlist = AddServer("Playlist", provider_.BaseUrl(), kUser, kPassword, "m3u");
  const std::int64_t inactive = AddServer("Off", provider_.BaseUrl(), kUser, kPassword);
  db_.Execute("UPDATE servers SET is_active=0 WHERE id=@p0", {inactive});

  engine_.RunDeltaSync(14400, {});
  EXPECT_EQ(log_.Containing("[sync] Server " + std::to_string(server_id_) + " synced recently, skipping").size(), 1u);
  EXPECT_EQ(log_.Containing("[sync] Server " + std::to_string(future) + " synced recently, skipping").size(), 1u);
  EXPECT_EQ(Progress(never)["step"], 8);
  EXPECT_TRUE(Progress(server_id_).is_null());
  EXPECT_TRUE(Progress(playlist).is_null());
  EXPECT_TRUE(Progress(inactive).is_null());

  // A minimum age of 0 turns the age check off: even the account with a last_sync in the future is
  // synced, though its age is below zero.
  engine_.RunDeltaSync(0, {});
  EXPECT_EQ(Progress(server_id_)["step"], 8);
  EXPECT_EQ(Progress(future)["step"], 8);
  EXPECT_TRUE(Progress(playlist).is_null());
  EXPECT_TRUE(Progress(inactive).is_null());
  // Six requests per account: one account in the first run, three in the second, which makes 6 +
  // 18.
  EXPECT_EQ(provider_.RequestCount("/player_api.php"), 6u + 18u);

  std::stop_source stop;
  stop.request_stop();
  // Here the cancellation does reach the caller, unlike in SyncServer, which records it and
  // returns.
  EXPECT_THROW(engine_.RunDeltaSync(0, stop.get_token()), std::exception);
}

}  // namespace
}  // namespace morvanta::providers
