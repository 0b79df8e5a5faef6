// The "/api/sources" group (detect and connect) over loopback against the running back end, and
// what a playlist address with a password leaves behind.
#include <csignal>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "data/database.h"
#include "support/fake_provider.h"
#include "support/hls_checks.h"
#include "support/running_backend.h"

namespace morvanta::testing {
namespace {

using Json = nlohmann::ordered_json;

// The provider accepts one login, testuser/testpass, and each test gets a fresh provider and back
// end. provider_ is declared first, so it is still there when the back end shuts down.
class SourceRoutes : public ::testing::Test {
 protected:
  SourceRoutes() { provider_.ServeXtream("testuser", "testpass"); }

  HttpResult Detect(const Json& body) { return backend_.Post("/api/sources/detect", body.dump()); }
  HttpResult Connect(const Json& body) { return backend_.Post("/api/sources/connect", body.dump()); }

  FakeProvider provider_;
  RunningBackend backend_;
};

TEST_F(SourceRoutes, DetectSaysWhatAnAddressIsWithoutStoringIt) {
  const std::string host = provider_.BaseUrl();
  const std::string bare = host.substr(std::string("http://").size());

  const HttpResult accepted = Detect({{"address", bare}, {"username", "testuser"}, {"password", "testpass"}});
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(accepted.Header("Content-Type"), "application/json");
  EXPECT_EQ(accepted.body, R"({"kind":"xtream","server_url":")" + host +
                               R"(","username":"testuser","verified":true,"account":{"status":"Active",)"
                               R"("expires_at":1767542400,"max_connections":5,"active_connections":0}})");
  // "verified" rests on a real question to the panel: the last request the provider saw asked for
  // the account's details.
  EXPECT_EQ(provider_.LastRequest().QueryValue("action"), "get_account_info");

  // The address's own credentials win over the body's.
  const HttpResult from_query = Detect({{"address", host + "/get.php?username=testuser&password=testpass"},
                                        {"username", "someone"},
                                        {"password", "else"}});
  // The body's someone/else would be refused by the provider, so true can only come from the login
  // in the query.
  EXPECT_EQ(Json::parse(from_query.body)["verified"], true);

  // A refused login is not an error here: the answer turns to a playlist, and "fell_back" tells it
  // apart from an address that was a playlist from the start.
  const HttpResult refused = Detect({{"address", host}, {"username", "testuser"}, {"password", "wrong"}});
  EXPECT_EQ(refused.body, R"({"kind":"m3u","server_url":")" + host +
                              R"(","username":"testuser","verified":false,"fell_back":true})");

  // Cleared so that the count below covers only the next call. An address ending in /list.m3u is
  // recognised by its form alone, and the login given with it is not tried.
  provider_.ClearRequests();
  const HttpResult playlist = Detect({{"address", host + "/list.m3u"}, {"username", "u"}, {"password", "p"}});
  EXPECT_EQ(playlist.body, R"({"kind":"m3u","server_url":")" + host + R"(","username":"u","verified":false})");
  EXPECT_EQ(provider_.RequestCount(), 0u);

  // A status that is not text is written as its JSON text; unreadable numbers as 0.
  provider_.InjectFault("/player_api.php",
                        FakeReply::Json(R"({"user_info":{"auth":"1","status":5,"max_connections":"many"}})"));
  // Status 5 becomes "5" and "many" becomes 0; the two fields the panel left out are 0 as well.
  // The text "1" for auth still counts as accepted, since an account is reported at all.
  EXPECT_EQ(Json::parse(Detect({{"address", host}, {"username", "a"}, {"password", "b"}}).body)["account"],
            Json::parse(R"({"status":"5","expires_at":0,"max_connections":0,"active_connections":0})"));

  // No body, an empty object, a blank address and a JSON null all count as a missing address, and
  // both routes must answer them alike.
  for (const std::optional<std::string>& body :
       {std::optional<std::string>(), std::optional<std::string>("{}"), std::optional<std::string>(R"({"address":"  "})"),
        std::optional<std::string>("null")}) {
    for (const char* route : {"/api/sources/detect", "/api/sources/connect"}) {
      const HttpResult result = backend_.Post(route, body);
      EXPECT_EQ(result.status, 422) << route << " " << body.value_or("(none)");
      EXPECT_EQ(result.body, R"({"code":"playlist.address_required"})");
    }
  }
  // Counted last, so it covers the detections above as well as the refused connects.
  data::Database db(backend_.DatabasePath());
  EXPECT_EQ(db.QuerySingle("SELECT count(*) AS n FROM servers")->at("n"), 0);
}

TEST_F(SourceRoutes, ConnectAddsAnAcceptedAccountOrFallsBackToItsPlaylist) {
  const std::string host = provider_.BaseUrl();
  const Json account{{"address", host + "/"}, {"username", "testuser"}, {"password", "testpass"}};
  const HttpResult added = Connect(account);
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.Header("Content-Type"), "application/json");
  const Json reply = Json::parse(added.body);
  EXPECT_EQ(reply["kind"], "xtream");
  const std::int64_t id = reply["server_id"];

  // Connecting again after the delete must give the same server id and an active entry, so an
  // account that returns keeps its identity.
  EXPECT_EQ(backend_.Send("DELETE", "/api/servers/" + std::to_string(id)).status, 200);
  EXPECT_EQ(Json::parse(Connect(account).body), (Json{{"kind", "xtream"}, {"server_id", id}}));
  EXPECT_EQ(Json::parse(backend_.Get("/api/servers").body)[0]["is_active"], 1);

  // The panel refuses the account check: the account's own playlist is imported instead.
  provider_.InjectFault("/player_api.php", FakeReply::Json(R"({"user_info":{"auth":0}})"));
  const HttpResult fell_back = Connect(account);
  ASSERT_EQ(fell_back.status, 200) << fell_back.body;
  // The charset tells the two paths apart: this is the playlist import's reply, while an accepted
  // account is answered with plain application/json.
  EXPECT_EQ(fell_back.Header("Content-Type"), "application/json; charset=utf-8");
  const Json imported = Json::parse(fell_back.body);
  EXPECT_EQ(imported["imported"], 3);
  // The account check comes first and the playlist request after it, so /get.php is the last path
  // the provider saw.
  EXPECT_EQ(provider_.LastRequest().path, "/get.php");
  data::Database db(backend_.DatabasePath());
  // The stored address is the one built from the account's login, with the password replaced by
  // ***. The name is the bare host address, which holds no login.
  EXPECT_EQ(db.QuerySingle("SELECT name, server_url, server_type FROM servers WHERE id=@p0",
                          data::DbArgs{imported["server_id"].get<std::int64_t>()}),
            (Json{{"name", host},
                  {"server_url", host + "/get.php?username=testuser&password=***&type=m3u_plus&output=mpegts"},
                  {"server_type", "m3u"}}));

  // A playlist that cannot be had answers as the import does.
  const HttpResult missing = Connect({{"address", host + "/nothing.m3u"}});
  // This address has no login and no route on the provider, so the failure comes from fetching the
  // playlist and not from an account check.
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(missing.body, R"({"code":"playlist.download_failed"})");
}

// The password goes in by two ways, the address and the stream link inside the playlist. The test
// collects the replies first, then searches them, the database files and the log for it.
TEST(PlaylistPasswords, NeverReachTheDatabaseARepyOrALogLine) {
  const std::string secret = "Pa55-w0rd-9f3c";
  FakeProvider provider;
  provider.Route("/get.php", [&](const FakeRequest& request) {
    // Any other password gets 403, so the successful import shows that the real one is sent to the
    // provider even though it is hidden everywhere else.
    if (request.QueryValue("password") != secret) return FakeReply::Status(403);
    return FakeReply::Text("#EXTM3U\n#EXTINF:-1,One\nhttp://tv/live/u/" + secret + "/1.ts\n", "audio/x-mpegurl");
  });
  RunningBackend backend;
  const std::string address = provider.Url("/get.php?username=u&password=" + secret + "&type=m3u_plus");
  std::vector<HttpResult> replies;
  replies.push_back(backend.Post("/api/m3u/import-url", Json{{"url", address}}.dump()));
  ASSERT_EQ(replies.back().status, 200) << replies.back().body;
  replies.push_back(backend.Post("/api/m3u/import-url", Json{{"url", address}}.dump()));  // the same account again
  // Importing the same address twice must lead to one account, so the hidden password may not keep
  // the back end from recognising it.
  EXPECT_EQ(Json::parse(replies[0].body)["server_id"], Json::parse(replies[1].body)["server_id"]);
  replies.push_back(backend.Post("/api/sources/detect", Json{{"address", address}}.dump()));
  replies.push_back(backend.Post("/api/sources/connect", Json{{"address", address}}.dump()));
  replies.push_back(backend.Get("/api/servers"));
  replies.push_back(backend.Get("/api/sync/status"));
  for (const HttpResult& reply : replies) {
    EXPECT_EQ(reply.body.find(secret), std::string::npos) << reply.body;
  }
  EXPECT_EQ(Json::parse(backend.Get("/api/servers").body).size(), 1u);

  // Stopped cleanly, so the write-ahead log is folded into the database file too.
  EXPECT_EQ(backend.process().Stop(SIGTERM), 0);
  // The -wal and -shm files are SQLite's companions to the database. They are searched too, since
  // the log can hold pages with text that the main file does not show.
  for (const char* file : {"rado.db", "rado.db-wal", "rado.db-shm"}) {
    EXPECT_EQ(ReadFileText(backend.DataDir() / file).find(secret), std::string::npos) << file;
  }
  // Read after the stop, so lines written during shutdown are searched as well.
  for (const std::string& line : backend.Lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

}  // namespace
}  // namespace morvanta::testing
