// Catch-up: the archive window, the provider's addresses, and the route against the running back
// end with the fake provider as the account's server.
#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "api/catalogue/catchup.h"
#include "data/database.h"
#include "fake_provider.h"
#include "media_fixtures.h"
#include "running_backend.h"

namespace morvanta::api::catalogue {
namespace {

// The window includes its oldest second and excludes the present. With three days, 3 * 86400 =
// 259200, so a start of 1699740800 is inside and 1699740799 is not; now - 1 is inside and now is
// not. Zero or negative days hold nothing.
TEST(CatchupWindow, StartMustLieInsideTheArchive) {
  constexpr std::int64_t now = 1'700'000'000;
  struct Case {
    std::int64_t start, days;
    bool inside;
  } cases[] = {
      {now - 3 * 86400, 3, true},       {now - 3 * 86400 - 1, 3, false}, {now - 1, 3, true},
      {now, 3, false},                  {now + 60, 3, false},            {now - 60, 0, false},
      {now - 60, -2, false},            {INT64_MIN, INT64_MAX, false},   {now - 3650LL * 86400, INT64_MAX, true},
      {now - 3651LL * 86400, 9999, false},
  };
  // The extreme values check that the arithmetic doesn't overflow. Days are capped at 3650: a
  // start 3650 days back is inside even with INT64_MAX days, and one 3651 days back is outside
  // although 9999 are given.
  for (const auto& c : cases) EXPECT_EQ(CatchupWindow::IsInsideArchive(c.start, now, c.days), c.inside) << c.start << " " << c.days;
}

TEST(CatchupUrl, AddressesInTheirOrder) {
  // 22:13:20 and 22:13:59 UTC on 14 November 2023: the seconds are dropped.
  EXPECT_EQ(CatchupUrl::FormatStart(1700000000), "2023-11-14:22-13");
  EXPECT_EQ(CatchupUrl::FormatStart(1700000039), "2023-11-14:22-13");
  // Both trailing slashes of the base must go, or the path would begin with "//". The space, "&"
  // and "/" in the user name would otherwise split the query or the path, and "ä" is escaped as
  // its two UTF-8 bytes, C3 and A4.
  const auto urls = CatchupUrl::Candidates("http://host:8080//", "us er&/", "p+ä", 42, 1700000000, 90);
  ASSERT_EQ(urls.size(), 3u);
  EXPECT_EQ(urls[0],
            "http://host:8080/streaming/timeshift.php?username=us%20er%26%2F&password=p%2B%C3%A4&stream=42"
            "&start=2023-11-14:22-13&duration=90");
  EXPECT_EQ(urls[1], "http://host:8080/timeshift/us%20er%26%2F/p%2B%C3%A4/90/2023-11-14:22-13/42.m3u8");
  EXPECT_EQ(urls[2], "http://host:8080/timeshift/us%20er%26%2F/p%2B%C3%A4/90/2023-11-14:22-13/42.ts");
  // A duration of 0 is raised to one minute here; the route puts its own default in place of 0
  // before it gets this far.
  EXPECT_EQ(CatchupUrl::Candidates("http://host", "u", "p", 1, 1700000000, 0)[1],
            "http://host/timeshift/u/p/1/2023-11-14:22-13/1.m3u8");
}

class CatchupRoute : public ::testing::Test {
 protected:
  using Json = nlohmann::ordered_json;

  // The provider has to serve the account before the connect call, which makes the back end
  // contact it. The checks are EXPECT because ASSERT can't be used in a constructor.
  CatchupRoute() {
    provider_.ServeXtream("testuser", "testpass");
    auto connected = backend_.Post(
        "/api/xtream/connect",
        Json{{"server_url", provider_.BaseUrl() + "/"}, {"username", "testuser"}, {"password", "testpass"}}.dump());
    EXPECT_EQ(connected.status, 200) << connected.body;
    server_id_ = Json::parse(connected.body)["server_id"].get<std::int64_t>();
    // Channel 77 keeps three days, 78 has days but no archive flag, and 79 has the flag but no
    // days. OR REPLACE lets these rows take over ids that the sync may have brought.
    db_.Execute("INSERT OR REPLACE INTO channels(stream_id, server_id, name, tv_archive, tv_archive_duration) "
                "VALUES(77, @p0, 'Archive One', 1, 3), (78, @p0, 'No Archive', 0, 3), (79, @p0, 'Zero Days', 1, 0)",
                {server_id_});
  }

  // query is appended after server_id, so it must be empty or start with "&".
  testing::HttpResult Catchup(std::int64_t stream, std::string query) {
    return backend_.Post("/api/channels/" + std::to_string(stream) + "/catchup?server_id=" +
                         std::to_string(server_id_) + query);
  }

  // The order of the members matters: db_ needs the path from backend_, and the provider, declared
  // first, is destroyed last and so outlives the back end that calls it.
  testing::FakeProvider provider_;
  testing::RunningBackend backend_;
  data::Database db_{backend_.DatabasePath()};
  std::int64_t server_id_ = 0;
};

TEST_F(CatchupRoute, AsksTheProviderInOrderAndAnswersTheSession) {
  // The first two addresses are refused; the third serves a programme.
  provider_.Route("/streaming/timeshift.php", testing::FakeReply::Status(404));
  // The pattern covers both timeshift addresses; refusing the .m3u8 one forces the back end on to
  // the .ts one.
  provider_.Route("/timeshift/*", [](const testing::FakeRequest& request) {
    if (request.path.ends_with(".ts")) {
      testing::FakeReply reply;
      reply.content_type = "video/mp2t";
      reply.file = testing::MediaFixtures::Mpeg2Ac3Ts();
      return reply;
    }
    return testing::FakeReply::Status(404);
  });
  // Connecting the account left requests of its own, which would fail the path checks below.
  provider_.ClearRequests();
  const std::int64_t start = std::time(nullptr) - 3600;
  // Zero minutes stands for the default of 120, which gives 120 * 60 * 1000 = 7200000 ms in the
  // reply and "120" in the addresses.
  auto reply = Catchup(77, "&start=" + std::to_string(start) + "&duration_minutes=0");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto body = Json::parse(reply.body);
  const std::string id = body["session_id"];
  std::vector<std::string> members;
  for (const auto& [key, value] : body.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"session_id", "hls_url", "start_time", "duration_ms"}));
  EXPECT_EQ(body["hls_url"], "http://127.0.0.1:" + std::to_string(backend_.port()) + "/hls/" + id + "/stream.m3u8");
  EXPECT_EQ(body["start_time"], start);
  EXPECT_EQ(body["duration_ms"], 7'200'000);

  // The provider was asked in the list's order, its base address without the trailing "/".
  const std::string when = CatchupUrl::FormatStart(start);
  const std::vector<std::string> order = {"/streaming/timeshift.php",
                                          "/timeshift/testuser/testpass/120/" + when + "/77.m3u8",
                                          "/timeshift/testuser/testpass/120/" + when + "/77.ts"};
  // A path may be requested more than once, so it counts where it first appears.
  std::vector<std::string> first_seen;
  for (const auto& request : provider_.Requests()) {
    if (std::find(first_seen.begin(), first_seen.end(), request.path) == first_seen.end())
      first_seen.push_back(request.path);
    if (request.path == order[0]) {
      EXPECT_EQ(request.query, "username=testuser&password=testpass&stream=77&start=" + when + "&duration=120");
    }
  }
  ASSERT_FALSE(first_seen.empty());
  EXPECT_EQ(first_seen.front(), order[0]);
  // Paths become their index in order, so the sequence asked for is right when the indexes ascend:
  // 0, 1, 2 passes and 0, 2, 1 fails. A path outside the list stops the test, since it has no
  // index.
  std::vector<std::size_t> places;
  for (const auto& path : first_seen) {
    auto at = std::find(order.begin(), order.end(), path);
    ASSERT_NE(at, order.end()) << path;
    places.push_back(static_cast<std::size_t>(at - order.begin()));
  }
  EXPECT_TRUE(std::is_sorted(places.begin(), places.end()));

  // The session's playlist is served under /hls.
  auto playlist = testing::SendHttp(backend_.port(), {.target = "/hls/" + id + "/stream.m3u8"});
  EXPECT_EQ(playlist.status, 200);
  EXPECT_NE(playlist.body.find("#EXTM3U"), std::string::npos);
}

TEST_F(CatchupRoute, RefusalsAnswerTheirKeysBeforeTheProviderIsAsked) {
  db_.Execute("INSERT INTO servers(name, server_url, server_type) VALUES('list', 'http://127.0.0.1:9/list.m3u', 'm3u')");
  // No other account is added in between, so the highest id belongs to the one just inserted.
  const std::int64_t playlist = db_.QuerySingle("SELECT max(id) AS id FROM servers")->at("id").get<std::int64_t>();
  db_.Execute("INSERT INTO channels(stream_id, server_id, name, tv_archive, tv_archive_duration) "
              "VALUES(5, @p0, 'Listed', 1, 3)",
              {playlist});
  {
    // A channel left behind by an account that is gone (written without the foreign keys).
    auto connection = db_.Open();
    // SQLite keeps this setting per connection, so the insert has to run on the same one.
    connection.Execute("PRAGMA foreign_keys = OFF");
    connection.Execute("INSERT INTO channels(stream_id, server_id, name, tv_archive, tv_archive_duration) "
                       "VALUES(6, 999, 'Orphan', 1, 3)");
  }
  provider_.ClearRequests();
  const std::int64_t now = std::time(nullptr);
  const std::string inside = "&start=" + std::to_string(now - 3600);
  // Sent directly because Catchup would add the fixture's own server id.
  auto orphan = backend_.Post("/api/channels/6/catchup?server_id=999" + inside);
  EXPECT_EQ(orphan.status, 404);
  EXPECT_EQ(orphan.body, R"({"code":"playback.server_missing"})");
  // Catchup adds the connected account to each case, so the refusal comes from the channel or the
  // start. The margin of 60 seconds keeps now + 60 in the future when the back end reads its clock
  // a little later.
  struct Case {
    std::int64_t stream;
    std::string query;
    int status;
    std::string code;
  } cases[] = {
      {76, inside, 404, "channel.not_listed"},
      {78, inside, 400, "channel.keeps_no_archive"},
      {79, inside, 400, "channel.keeps_no_archive"},
      {77, "&start=" + std::to_string(now - 3 * 86400 - 60), 400, "channel.outside_archive"},
      {77, "&start=" + std::to_string(now + 60), 400, "channel.outside_archive"},
  };
  for (const auto& c : cases) {
    auto reply = Catchup(c.stream, c.query);
    EXPECT_EQ(reply.status, c.status) << c.code;
    EXPECT_EQ(reply.body, Json({{"code", c.code}}).dump()) << c.code;
  }
  // The channel has the flag, three days and a start inside them, so the refusal comes from the
  // account being a playlist.
  auto listed = backend_.Post("/api/channels/5/catchup?server_id=" + std::to_string(playlist) + inside);
  EXPECT_EQ(listed.status, 400);
  EXPECT_EQ(listed.body, R"({"code":"channel.playlist_keeps_no_archive"})");
  EXPECT_EQ(Catchup(77, "").status, 400);  // start is required
  // Counts from the ClearRequests call above, so it covers the refusals of this whole test.
  EXPECT_EQ(provider_.RequestCount(), 0u);
}

}  // namespace
}  // namespace morvanta::api::catalogue
