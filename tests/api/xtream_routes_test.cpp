// The "/api/xtream", "/api/sync" and "/api/servers" groups over loopback against the running
// back end, with the fake provider as the Xtream Codes panel.
#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "data/database.h"
#include "support/fake_provider.h"
#include "support/running_backend.h"

namespace morvanta::testing {
namespace {

using Json = nlohmann::ordered_json;

// Json is nlohmann's ordered_json, so members keep the order in which they arrived, and comparing
// two objects with == also compares that order. A body that is not JSON makes parse throw, which
// fails the test.
Json Body(const HttpResult& result) { return Json::parse(result.body); }

// Each test gets its own provider and back end. The provider is declared first, so it is built
// before the back end and destroyed after it, and the back end never outlives the panel it talks
// to.
class XtreamRoutes : public ::testing::Test {
 protected:
  // The body of the constructor runs after both members are built, so the account is set up while
  // the back end is already running.
  XtreamRoutes() { provider_.ServeXtream("testuser", "testpass"); }

  Json ConnectBody(std::string_view user = "testuser", std::string_view password = "testpass") {
    return Json{{"server_url", provider_.BaseUrl()}, {"username", user}, {"password", password}};
  }
  HttpResult Connect(const Json& body) { return backend_.Post("/api/xtream/connect", body.dump()); }
  // Connects the default account and returns its id for the tests that need an existing one. The
  // status check is an EXPECT, so a refused connect is reported with its body before the id is
  // read from the reply.
  std::int64_t Connected() {
    const HttpResult result = Connect(ConnectBody());
    EXPECT_EQ(result.status, 200) << result.body;
    return Body(result)["server_id"].get<std::int64_t>();
  }

  FakeProvider provider_;
  RunningBackend backend_;
};

TEST_F(XtreamRoutes, ConnectAnswersItsMembersInOrderAndKeepsOneRowPerAccount) {
  const HttpResult first = Connect(ConnectBody());
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Header("Content-Type"), kJson);
  const Json reply = Body(first);
  std::vector<std::string> members;
  for (const auto& [key, value] : reply.items()) members.push_back(key);
  // The names are collected in document order and compared as a list, so a reordered, missing or
  // extra member fails here.
  EXPECT_EQ(members, (std::vector<std::string>{"server_id", "user_info", "server_info", "epg_url"}));
  EXPECT_EQ(reply["user_info"]["status"], "Active");
  EXPECT_EQ(reply["server_info"]["url"], "api.example-iptv.com");
  EXPECT_EQ(reply["epg_url"], "");
  // The last request the provider saw carries no action value: connecting asks for the account
  // itself, not for one of its lists.
  EXPECT_EQ(provider_.LastRequest().QueryValue("action"), "");
  const std::int64_t id = reply["server_id"];

  const Json list = Body(backend_.Get("/api/servers"));
  ASSERT_EQ(list.size(), 1u);
  // A connect without a name stores the server address as the name, and "last_sync" stays null
  // until a sync has run. The flag "is_active" is the number 1, not true.
  EXPECT_EQ(list[0], (Json{{"id", id}, {"name", provider_.BaseUrl()}, {"server_url", provider_.BaseUrl()},
                           {"server_type", "xtream"}, {"is_active", 1}, {"last_sync", nullptr}}));

  // Deactivated, it leaves the list; connected again, the same id is active again.
  const HttpResult removed = backend_.Send("DELETE", "/api/servers/" + std::to_string(id));
  EXPECT_EQ(removed.status, 200);
  // Bodies of fixed replies are compared as raw text, which also pins spacing and member order.
  // This reply carries kTyped as its content type, whereas connect answers with kJson.
  EXPECT_EQ(removed.body, R"({"ok":true})");
  EXPECT_EQ(removed.Header("Content-Type"), kTyped);
  EXPECT_EQ(backend_.Get("/api/servers").body, "[]");
  // The shape route still answers for the deactivated id, with zero counts, because nothing has
  // been synced yet.
  EXPECT_EQ(Body(backend_.Get("/api/servers/" + std::to_string(id) + "/shape")),
            Json::parse(R"({"live":0,"movies":0,"series":0})"));
  Json named = ConnectBody();
  named["name"] = "Home";
  // The same address and user name find the old row again. The id is kept, the row returns to the
  // list and the given name replaces the address stored before.
  EXPECT_EQ(Body(Connect(named))["server_id"], id);
  EXPECT_EQ(Body(backend_.Get("/api/servers"))[0]["name"], "Home");

  // Another user name is another account.
  provider_.ServeXtream("other", "pw");
  EXPECT_NE(Body(Connect(ConnectBody("other", "pw")))["server_id"], id);
}

// Covers three stages of refusal: the provider's answer, an address where nobody listens, and
// input that is turned down before a request is made.
TEST_F(XtreamRoutes, ConnectMapsEveryRefusalToItsKey) {
  struct Case {
    const char* name;
    FakeReply reply;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"auth 0", FakeReply::Json(R"({"user_info":{"auth":0}})"), 400, "source.credentials_refused"},
      {"auth text false", FakeReply::Json(R"({"user_info":{"auth":"false"}})"), 400, "source.credentials_refused"},
      {"empty object", FakeReply::Json("{}"), 400, "source.credentials_refused"},
      {"array", FakeReply::Json("[]"), 400, "source.credentials_refused"},
      {"html", FakeReply::Html(), 400, "source.not_an_rado_server"},
      {"empty body", FakeReply::Json(""), 400, "source.not_an_rado_server"},
      {"401", FakeReply::Status(401), 400, "source.provider_refused"},
      {"503", FakeReply::Status(503), 400, "source.provider_refused"},
  };
  for (const Case& c : cases) {
    // The fault replaces the provider's answer on the account path, so the credentials sent stay
    // correct and the reply alone decides the outcome. An empty object or an array is JSON without
    // a login and counts as refused credentials, whereas HTML or an empty body is no panel at all.
    provider_.InjectFault("/player_api.php", c.reply);
    const HttpResult result = Connect(ConnectBody());
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.body, std::string(R"({"code":")") + c.code + "\"}") << c.name;
    EXPECT_EQ(result.Header("Content-Type"), kJson) << c.name;
  }
  Json nobody_listens = ConnectBody();
  // A port without a listener makes the connection itself fail, which has a different key from a
  // provider that answers with an error status.
  nobody_listens["server_url"] = "http://127.0.0.1:" + std::to_string(FakeProvider::UnusedPort());
  EXPECT_EQ(Connect(nobody_listens).body, R"({"code":"source.address_unreachable"})");
  // None of the refused attempts may leave a row behind, so the list is still empty after all of
  // them.
  EXPECT_EQ(backend_.Get("/api/servers").body, "[]");

  // "False" is not one of the refusing texts; no "user_info" at all is accepted with no limit.
  provider_.InjectFault("/player_api.php", FakeReply::Json(R"({"user_info":{"auth":"False","max_connections":2.9}})"));
  EXPECT_EQ(Connect(ConnectBody()).status, 200);
  provider_.InjectFault("/player_api.php", FakeReply::Json(R"({"server_info":{"url":"x","epg_url":7}})"));
  const Json accepted = Body(Connect(ConnectBody()));
  // The reply fills in an empty object for the missing "user_info", so a client can read the
  // member either way. The numeric "epg_url" 7 comes back as the text "7".
  EXPECT_EQ(accepted["user_info"], Json::object());
  EXPECT_EQ(accepted["epg_url"], "7");

  // Refused before any provider request: blanks, a missing user name, an address that cannot be asked.
  provider_.ClearRequests();
  // Blank is meant in the Unicode sense: a no-break space, an ideographic space and a narrow
  // no-break space count as nothing typed. Missing input gives 422, while an address with the
  // wrong scheme or with none gives 400 with the same key as an unreachable one.
  const std::pair<Json, std::pair<int, std::string>> early[] = {
      {Json{{"server_url", "   "}, {"username", "u"}}, {422, R"({"code":"source.address_and_user_required"})"}},
      {Json{{"server_url", "\u00A0"}, {"username", "u"}}, {422, R"({"code":"source.address_and_user_required"})"}},
      {Json{{"server_url", provider_.BaseUrl()}, {"username", "\u3000\u202F"}},
       {422, R"({"code":"source.address_and_user_required"})"}},
      {Json{{"server_url", provider_.BaseUrl()}}, {422, R"({"code":"source.address_and_user_required"})"}},
      {Json{{"server_url", "ftp://127.0.0.1/x"}, {"username", "u"}}, {400, R"({"code":"source.address_unreachable"})"}},
      {Json{{"server_url", "127.0.0.1"}, {"username", "u"}}, {400, R"({"code":"source.address_unreachable"})"}},
  };
  for (const auto& [body, expected] : early) {
    const HttpResult result = Connect(body);
    EXPECT_EQ(result.status, expected.first) << body.dump();
    EXPECT_EQ(result.body, expected.second) << body.dump();
  }
  // The request log was cleared just before the loop, so a count of zero proves that none of these
  // cases reached the provider.
  EXPECT_EQ(provider_.RequestCount(), 0u);
}

// Runs the rule about spelled numbers through the whole route: 0 and 0.0 refuse, but 0.00, -0 and
// 0e0 are accepted although they equal zero.
TEST_F(XtreamRoutes, ProviderNumbersReadAsTheProviderWroteThem) {
  struct Case {
    const char* auth;
    int status;
  };
  const Case cases[] = {{"0", 400}, {"0.0", 400}, {"0.00", 200}, {"-0", 200}, {"0e0", 200}, {"1", 200}};
  for (const Case& c : cases) {
    provider_.InjectFault("/player_api.php", FakeReply::Json(std::string(R"({"user_info":{"auth":)") + c.auth +
                                                             R"(},"server_info":{"epg_url":1.50}})"));
    const HttpResult result = Connect(ConnectBody());
    EXPECT_EQ(result.status, c.status) << c.auth;
    if (c.status == 200) {
      // Passing through a double would turn 1.50 into 1.5, so the trailing zero shows that the
      // written text was kept.
      EXPECT_EQ(Body(result)["epg_url"], "1.50") << c.auth;
    }
  }
  // Category ids and names stored from the provider's list keep their spelling too.
  const std::int64_t id = Connected();
  provider_.InjectFault("/player_api.php",
                        FakeReply::Json(R"([{"category_id":1.50,"category_name":2.0e1,"parent_id":0}])"));
  // Asking for the categories makes the back end fetch the list and store it. The assertion stops
  // the test here if that fails, since the query below would then have nothing to find.
  ASSERT_EQ(backend_.Get("/api/xtream/categories/live?server_id=" + std::to_string(id)).status, 200);
  data::Database db(backend_.DatabasePath());
  // Reads the back end's own database file to see what was stored. As numbers the two values would
  // be 1.5 and 20; as text they remain "1.50" and "2.0e1".
  EXPECT_EQ(db.Query("SELECT cat_id, name FROM categories WHERE server_id=@p0", {id}),
            Json::parse(R"([{"cat_id":"1.50","name":"2.0e1"}])"));
}

// Requests whose parameters or body cannot be bound are answered with a bare status, without the
// {"code":...} object that the routes use for their own refusals. Clients must not expect JSON
// here.
TEST_F(XtreamRoutes, BindingRefusalsAnswerWithAnEmptyBody) {
  struct Case {
    const char* method;
    const char* target;
    std::optional<std::string> body;
    std::string content_type;
    int status;
  };
  // A missing or unreadable value gives 400 and a body of the wrong content type gives 415. The
  // type is decisive: "{}" sent as text/plain is valid JSON and still gets 415. The text null
  // counts as no body, and 1.5 is not accepted as an integer id.
  const Case cases[] = {
      {"POST", "/api/xtream/connect", std::nullopt, "", 400},
      {"POST", "/api/xtream/connect", "null", "application/json", 400},
      {"POST", "/api/xtream/connect", "{", "application/json", 400},
      {"POST", "/api/xtream/connect", "{}", "text/plain", 415},
      {"GET", "/api/xtream/sync-progress", std::nullopt, "", 400},
      {"GET", "/api/xtream/sync-progress?server_id=abc", std::nullopt, "", 400},
      {"POST", "/api/xtream/sync", std::nullopt, "", 400},
      {"GET", "/api/sync/status?server_id=x", std::nullopt, "", 400},
      {"GET", "/api/xtream/categories/live", std::nullopt, "", 400},
      {"GET", "/api/xtream/categories/live?server_id=1&safe_mode=maybe", std::nullopt, "", 400},
      {"GET", "/api/xtream/streams/live?server_id=1.5", std::nullopt, "", 400},
      {"GET", "/api/xtream/series/1/info", std::nullopt, "", 400},
      {"PATCH", "/api/servers/1", std::nullopt, "", 400},
      {"PATCH", "/api/servers/1", R"({"name":"x"})", "text/plain", 415},
      {"POST", "/api/m3u/import-url", std::nullopt, "", 400},
      {"POST", "/api/m3u/import-url", R"({"url":"x"})", "text/plain", 415},
      {"POST", "/api/m3u/import-file", "#EXTM3U", "text/plain", 415},
      {"POST", "/api/sources/detect", "not json", "application/json", 400},
      {"POST", "/api/sources/connect", "{}", "text/plain", 415},
  };
  for (const Case& c : cases) {
    const HttpResult result = backend_.Send(c.method, c.target, c.body, c.content_type);
    EXPECT_EQ(result.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(result.body, "") << c.method << " " << c.target;
  }
  // A path segment that is not an integer matches no route.
  EXPECT_EQ(backend_.Get("/api/servers/abc/shape").status, 404);
}

TEST_F(XtreamRoutes, ASyncStartedByRouteReachesItsLastStep) {
  const std::int64_t id = Connected();
  const std::string query = "?server_id=" + std::to_string(id);
  // An account that was never synced has no progress record, and the route answers with a fixed
  // waiting reply instead of an error.
  const HttpResult idle = backend_.Get("/api/xtream/sync-progress" + query);
  EXPECT_EQ(idle.body, R"({"step":0,"message":"sync.message.waiting","completed":false,"failed":false})");
  EXPECT_EQ(idle.Header("Content-Type"), kJson);

  // An unknown account is refused at once with 404, so no background work begins for it.
  const HttpResult missing = backend_.Post("/api/xtream/sync?server_id=999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"code":"playback.server_missing"})");

  const HttpResult started = backend_.Post("/api/xtream/sync" + query);
  EXPECT_EQ(started.status, 200);
  // The reply says only that the sync was started. The work goes on in the background, which is
  // why the test has to poll for the end.
  EXPECT_EQ(started.body, R"({"ok":true,"message":"Sync started"})");
  EXPECT_EQ(started.Header("Content-Type"), kTyped);

  Json progress;
  // Polls for up to 300 times 50 ms, about 15 seconds plus the time of the requests. It stops on
  // failure as well as on completion, so a failed sync shows its last record in the checks below
  // without using up the whole wait.
  for (int i = 0; i < 300; ++i) {
    progress = Body(backend_.Get("/api/xtream/sync-progress" + query));
    if (progress["completed"] == true || progress["failed"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(progress["step"], 8) << progress.dump();
  EXPECT_EQ(progress["message"], "sync.message.ready");
  EXPECT_EQ(progress["completed"], true);
  EXPECT_EQ(progress["failed"], false);

  // The change-detection rows of the account: the six lists, nothing else.
  const HttpResult status = backend_.Get("/api/sync/status" + query);
  EXPECT_EQ(status.Header("Content-Type"), kJson);
  const Json rows = Body(status);
  EXPECT_EQ(rows.size(), 6u);
  for (const Json& row : rows) EXPECT_EQ(row["server_id"], id);
  // A server_id of 0 means no filter, exactly like leaving the parameter out.
  EXPECT_EQ(Body(backend_.Get("/api/sync/status?server_id=0")), Body(backend_.Get("/api/sync/status")));

  const Json shape = Body(backend_.Get("/api/servers/" + std::to_string(id) + "/shape"));
  // Shape counted zeros before a sync; now each of the three kinds must have rows.
  EXPECT_GT(shape["live"].get<int>(), 0);
  EXPECT_GT(shape["movies"].get<int>(), 0);
  EXPECT_GT(shape["series"].get<int>(), 0);

  // What the progress route makes of stored records.
  data::Database db(backend_.DatabasePath());
  // Progress is kept in the config table under one key per account. Writing that row directly lets
  // the test feed the route records that a sync would not produce.
  const std::string key = "sync_progress_" + std::to_string(id);
  const std::string idle_reply = R"({"step":0,"message":"sync.message.waiting","completed":false,"failed":false})";
  // "completed" and "failed" are derived from the step, whatever was stored: step 8, even as text,
  // is completed and -1 is failed. Stored flags are overwritten in place, so "completed":"yes" at
  // step 3 becomes false and stays first. Absent ones are appended, "failed" before "completed".
  // Text that is not a JSON object gives the waiting reply.
  const std::pair<std::string, std::string> records[] = {
      {R"({"step":"8","message":"m","timestamp":5})", R"({"step":"8","message":"m","timestamp":5,"failed":false,"completed":true})"},
      {R"({"step":-1,"message":"sync.message.refused","subject":"sync.asked.live_list"})",
       R"({"step":-1,"message":"sync.message.refused","subject":"sync.asked.live_list","failed":true,"completed":false})"},
      {R"({"completed":"yes","step":3,"failed":1})", R"({"completed":false,"step":3,"failed":false})"},
      {R"({"message":"no step"})", R"({"message":"no step","failed":false,"completed":false})"},
      {"[1,2]", idle_reply},
      {R"({"step":8)", idle_reply},
      {"", idle_reply},
  };
  for (const auto& [stored, expected] : records) {
    db.Execute("INSERT OR REPLACE INTO config(key, value) VALUES(@p0, @p1)", {key, stored});
    // The new record has to show in the very next reply, so the route must read the stored row on
    // each request.
    EXPECT_EQ(backend_.Get("/api/xtream/sync-progress" + query).body, expected) << stored;
  }
  // The account's password must not turn up in any line collected from the back end after a full
  // sync.
  for (const std::string& line : backend_.Lines()) EXPECT_EQ(line.find("testpass"), std::string::npos) << line;

  const HttpResult everyone = backend_.Post("/api/sync/trigger");
  EXPECT_EQ(everyone.body, R"({"status":"started"})");
  EXPECT_EQ(everyone.Header("Content-Type"), kTyped);
}

TEST_F(XtreamRoutes, AStopWhileASyncWaitsForTheProviderEndsCleanly) {
  const std::int64_t id = Connected();
  // The silent reply is set after the connect, which needs a real answer, and before the sync,
  // whose requests then stay open.
  provider_.InjectFault("/player_api.php", FakeReply::Silent(), 10);
  provider_.ClearRequests();
  EXPECT_EQ(backend_.Post("/api/xtream/sync?server_id=" + std::to_string(id)).status, 200);
  // The log was cleared after the connect, so the first request counted here belongs to the sync.
  // The wait lasts at most 200 times 20 ms, about 4 seconds.
  for (int i = 0; i < 200 && provider_.RequestCount("/player_api.php") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The loop can also end by running out of time. Without this check the stop might happen before
  // the sync had asked anything, and the test would pass without testing its case.
  ASSERT_GT(provider_.RequestCount("/player_api.php"), 0u);
  // SIGTERM arrives while a request is still waiting, and the process must nevertheless end with
  // exit code 0.
  EXPECT_EQ(backend_.process().Stop(SIGTERM), 0);
}

TEST_F(XtreamRoutes, RenameAlwaysAnswersOkAndANullNameFails) {
  const std::int64_t id = Connected();
  const std::string path = "/api/servers/" + std::to_string(id);
  // The member name matches in any case, and an empty name is a valid value that is stored as it
  // is.
  EXPECT_EQ(backend_.Send("PATCH", path, R"({"NAME":""})").body, R"({"ok":true})");
  EXPECT_EQ(Body(backend_.Get("/api/servers"))[0]["name"], "");
  // Renaming an unknown id also answers ok, so this reply does not prove that a row was changed.
  // Deleting one behaves the same way.
  EXPECT_EQ(backend_.Send("PATCH", "/api/servers/99", R"({"name":"x"})").body, R"({"ok":true})");
  // An explicit null is not treated like an empty name: the request fails with 500 and an empty
  // body.
  const HttpResult null_name = backend_.Send("PATCH", path, R"({"name":null})");
  EXPECT_EQ(null_name.status, 500);
  EXPECT_EQ(null_name.body, "");
  EXPECT_EQ(backend_.Send("DELETE", "/api/servers/99").body, R"({"ok":true})");
}

}  // namespace
}  // namespace morvanta::testing
