// The guide routes over loopback against the running back end: programmes around the real now
// added by the test, guide files imported from the fake provider by the import routes, the grid
// and the coverage of what was imported.
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "catalogue_backend.h"

namespace morvanta::testing {
namespace {

using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// The suite shares one running back end, so what a test stores stays for the tests after it. The
// grid test counts exactly 3 programmes before it imports, so no import may come earlier in the
// suite; gtest runs the tests in the order written unless told to shuffle.
class CatalogueGuide : public SharedCatalogueBackend<CatalogueGuide> {
 protected:
  static void SetUpTestSuite() {
    // Has to come first, because the database, the server id and the provider used below are all
    // reached through backend_.
    Start();
    const auto& db = backend_->db();
    const auto id = backend_->server_id();
    // Channels 1 and 2 take the ids of the shared guide file; channel 3 has none.
    db.Execute("UPDATE channels SET epg_channel_id = 'Channel1.us' WHERE stream_id = 1 AND server_id = @p0", {id});
    db.Execute("UPDATE channels SET epg_channel_id = 'Channel2.us' WHERE stream_id = 2 AND server_id = @p0", {id});
    // Without a guide id the channel is looked up under the key "xtream:<server id>:3", which is
    // where the programmes below are stored.
    db.Execute("UPDATE channels SET epg_channel_id = NULL WHERE stream_id = 3 AND server_id = @p0", {id});
    // Short-guide programmes of channel 3 around the real now.
    now_ = Now();
    const std::string key = "xtream:" + std::to_string(id) + ":3";
    // The three programmes touch without overlapping: Before ends 600 s ago where On Air starts,
    // and On Air ends in 1200 s where Next starts. On Air therefore stays the current one for 20
    // minutes after setup, which bounds how long the suite may take.
    db.Execute("INSERT INTO epg_programmes(channel_id, start_time, end_time, title) VALUES(@p0, @p1, @p2, 'On Air')",
               {key, now_ - 600, now_ + 1200});
    db.Execute("INSERT INTO epg_programmes(channel_id, start_time, end_time, title) VALUES(@p0, @p1, @p2, 'Next')",
               {key, now_ + 1200, now_ + 4800});
    db.Execute("INSERT INTO epg_programmes(channel_id, start_time, end_time, title) VALUES(@p0, @p1, @p2, 'Before')",
               {key, now_ - 4000, now_ - 600});
    // The two addresses serve files of different size, 7 and 5 stored programmes, so the back
    // end's log line tells which of them an import has read.
    backend_->provider().Route("/xmltv.php", FakeReply::Fixture("xmltv/iptv-org-epg_guide.xml", "application/xml"));
    backend_->provider().Route("/guide.xml", FakeReply::Fixture("xmltv/ektotv-xmltv_example.xml", "application/xml"));
  }

  // Builds the same key as the setup does; the two have to change together or the lookups find
  // nothing.
  static std::string Key() { return "xtream:" + std::to_string(backend_->server_id()) + ":3"; }
  // Leaves the content type to Send's default. A test that needs a particular one calls Send
  // itself.
  static HttpResult Post(std::string target, std::optional<std::string> body = std::nullopt) {
    return backend_->Send("POST", std::move(target), std::move(body));
  }

  // Taken once in setup, while the back end goes on reading the real clock. Time passes between
  // the two, so the tests check which programme is on and not an exact progress figure.
  static inline std::int64_t now_ = 0;
};

TEST_F(CatalogueGuide, ReadsWhatIsOnNowNextAndBefore) {
  Json now = JsonBody(backend_->Get("/api/epg/now/" + Key()));
  EXPECT_EQ(now["title"], "On Air");
  // The JSON type keeps insertion order, so this pins the order of the fields as well as their
  // names.
  EXPECT_EQ(Keys(now), (Strings{"id", "channel_id", "start_time", "end_time", "title", "description", "category"}));
  EXPECT_EQ(backend_->Get("/api/epg/now/nothing-here").body, "{}");
  // The schedule by key leaves out the programme already running, whereas the schedule by channel
  // number below begins with it.
  EXPECT_EQ(Column(JsonBody(backend_->Get("/api/epg/schedule/" + Key())), "title"), (Strings{"Next"}));
  EXPECT_EQ(Column(JsonBody(backend_->Get("/api/epg/archive/" + Key())), "title"), (Strings{"Before"}));

  const Json schedule = JsonBody(backend_->Get("/api/epg/channel/3/schedule?" + Server()));
  EXPECT_EQ(Column(schedule, "title"), (Strings{"On Air", "Next"}));
  EXPECT_EQ(Keys(schedule[0]).back(), "progress_percent");
  EXPECT_EQ(Column(JsonBody(backend_->Get("/api/epg/channel/3/archive?" + Server())), "title"), (Strings{"Before"}));
  // A channel that does not exist gives an empty list, just as an unknown key above gives an empty
  // object, and not an error body.
  EXPECT_EQ(backend_->Get("/api/epg/channel/99/schedule?" + Server()).body, "[]");

  const auto playing = backend_->Get("/api/epg/now-playing?" + Server());
  EXPECT_EQ(playing.Header("Content-Type"), "application/json");
  const Json rows = JsonBody(playing);
  // Channel 3 is the only one with a programme around the real now, so the whole server yields one
  // row. The check is an ASSERT because rows[0] is read next.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Keys(rows[0]), (Strings{"stream_id", "epg_channel_id", "title", "description", "category", "start_time",
                                    "end_time", "progress_percent"}));
  EXPECT_EQ(rows[0]["stream_id"], 3);
  EXPECT_EQ(backend_->Get("/api/epg/now-playing?category_id=2&" + Server()).body, "[]");

  // A missing server id, hours that are not a number and a fractional start are all refused with
  // 400 and an empty body, unlike the refusals that carry a code.
  for (const std::string& bad : Strings{"/api/epg/now-playing", "/api/epg/channel/3/schedule?hours=x&" + Server(),
                                "/api/epg/coverage", "/api/epg/guide?start=1.5&" + Server()}) {
    const auto reply = backend_->Get(bad);
    EXPECT_EQ(reply.status, 400) << bad;
    EXPECT_EQ(reply.body, "") << bad;
  }
}

TEST_F(CatalogueGuide, AutoImportStartsThenSkipsAndTheGridAndCoverageShowTheImport) {
  Json coverage = JsonBody(backend_->Get("/api/epg/coverage?" + Server()));
  // Setup took the guide id from channel 3 alone, so 3 of the 4 channels still have one.
  EXPECT_EQ(coverage["channel_count"], 4);
  EXPECT_EQ(coverage["with_epg_id"], 3);
  EXPECT_EQ(coverage["programme_count"], 3);  // the short guide's programmes count too
  EXPECT_EQ(coverage["source_known"], false);

  // Nothing stored and nothing announced: the account's own address, never stored.
  auto reply = Post("/api/epg/auto-import?" + Server());
  EXPECT_EQ(reply.body, R"({"status":"started","source":"convention"})");
  // The reply only says that the import has started. Waiting for the log line makes sure the
  // programmes are stored before the skip and the coverage below depend on them.
  ASSERT_TRUE(backend_->process().WaitForLine("[epg] 7 programmes stored from "));
  EXPECT_EQ(backend_->provider().LastRequest().path, "/xmltv.php");
  // The import just finished is enough for a plain request to be skipped; force=true starts
  // another one all the same.
  EXPECT_EQ(Post("/api/epg/auto-import?" + Server()).body, R"({"status":"skipped"})");
  EXPECT_EQ(Post("/api/epg/auto-import?force=true&" + Server()).body,
            R"({"status":"started","source":"convention"})");
  EXPECT_EQ(Post("/api/epg/auto-import?server_id=9999").body, R"({"code":"playback.server_missing"})");

  coverage = JsonBody(backend_->Get("/api/epg/coverage?" + Server()));
  EXPECT_EQ(Keys(coverage), (Strings{"server_id", "channel_count", "with_epg_id", "programme_count", "last_end_time",
                                     "is_empty", "source_known"}));
  // Nothing waits for the forced import, which may still be at work here, so the count is held to
  // a lower bound and not to an exact total.
  EXPECT_GE(coverage["programme_count"], 8);
  EXPECT_EQ(coverage["is_empty"], false);

  // The guide file's day: a window starting at 2022-10-19 04:00 UTC.
  const Json grid = JsonBody(backend_->Get("/api/epg/guide?start=1666152000&hours=4&limit=2&" + Server()));
  EXPECT_EQ(Keys(grid), (Strings{"start_time", "end_time", "now", "now_percent", "channels"}));
  EXPECT_EQ(grid["end_time"], 1666152000 + 4 * 3600);
  // The window lies in the past, so the position of now is held at its right edge, 100, and does
  // not run beyond it.
  EXPECT_EQ(grid["now_percent"], 100);
  ASSERT_EQ(grid["channels"].size(), 2u);
  const Json& programmes = grid["channels"][0]["programmes"];
  ASSERT_FALSE(programmes.empty());
  EXPECT_EQ(Keys(programmes[0]), (Strings{"title", "description", "category", "start_time", "end_time",
                                          "offset_percent", "width_percent", "progress_percent"}));
  // 12.5 percent of a 4 hour window is 30 minutes, so the first programme starts at 04:30 UTC.
  EXPECT_EQ(programmes[0]["offset_percent"], 12.5);
  EXPECT_EQ(programmes[0]["progress_percent"], 100);

  // A stored address wins over the others.
  reply = backend_->Send("PUT", "/api/epg/source?" + Server(),
                         R"({"epg_url":"  )" + backend_->provider().Url("/guide.xml") + R"(  "})");
  EXPECT_EQ(reply.body, R"({"ok":true,"server_id":)" + std::to_string(backend_->server_id()) + "}");
  // The value of force is read without regard to case. The 5 programmes awaited next show that
  // /guide.xml was fetched this time and not /xmltv.php.
  EXPECT_EQ(Post("/api/epg/auto-import?force=TRUE&" + Server()).body, R"({"status":"started","source":"stored"})");
  EXPECT_TRUE(backend_->process().WaitForLine("[epg] 5 programmes stored from "));
  EXPECT_EQ(JsonBody(backend_->Get("/api/epg/coverage?" + Server()))["source_known"], true);
}

TEST_F(CatalogueGuide, ImportAndSourceAndRefreshCheckTheirInput) {
  const std::string url = backend_->provider().Url("/guide.xml");
  auto reply = Post("/api/epg/import", R"({"epg_url":" )" + url + R"( "})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=utf-8");
  // The reply repeats the address without the blanks that were sent around it.
  EXPECT_EQ(JsonBody(reply), Json({{"status", "started"}, {"url", url}}));

  struct Case {
    std::string method, target;
    // No value means a request sent without a body or a content type of its own, which is a
    // different case from a body that is empty or malformed.
    std::optional<std::string> body;
    std::string content_type;
    int status;
    std::string reply;
  };
  const std::string server = std::to_string(backend_->server_id());
  // The rows also fix which check comes first. A wrong content type gives 415 even when server_id
  // is unreadable, and a missing address gives 422 even when the server does not exist. For a
  // refresh, an empty id list is refused, but a list holding only ids below 1 is accepted and
  // reports 0 requested.
  const Case cases[] = {
      {"POST", "/api/epg/import", std::nullopt, "", 422, R"({"code":"guide.address_required"})"},
      {"POST", "/api/epg/import", R"({"epg_url":"   "})", "application/json", 422, R"({"code":"guide.address_required"})"},
      {"POST", "/api/epg/import", R"({"epg_url":"x"})", "text/plain", 415, ""},
      {"POST", "/api/epg/import", R"({"epg_url":)", "application/json", 400, ""},
      {"PUT", "/api/epg/source?server_id=9999", R"({"epg_url":"http://127.0.0.1:1/g"})", "application/json", 404,
       R"({"code":"playback.server_missing"})"},
      {"PUT", "/api/epg/source?server_id=9999", R"({})", "application/json", 422, R"({"code":"guide.address_required"})"},
      {"PUT", "/api/epg/source?server_id=x", R"({"epg_url":"u"})", "text/plain", 415, ""},
      {"PUT", "/api/epg/source", R"({"epg_url":"u"})", "application/json", 400, ""},
      {"POST", "/api/epg/refresh", R"({"server_id":)" + server + R"(,"stream_ids":[]})", "application/json", 422,
       R"({"code":"guide.refresh_target_required"})"},
      {"POST", "/api/epg/refresh", R"({"server_id":9999,"stream_ids":[1]})", "application/json", 404,
       R"({"code":"playback.server_missing"})"},
      {"POST", "/api/epg/refresh", R"({"server_id":)" + server + R"(,"stream_ids":[0,-4]})", "application/json", 200,
       R"({"status":"ok","server_id":)" + server +
           R"(,"requested":0,"refreshed":0,"skipped":0,"stored":0,"complete":true,"limit":20})"},
  };
  for (const auto& c : cases) {
    reply = c.body ? backend_->Send(c.method, c.target, c.body, c.content_type) : backend_->Send(c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << c.body.value_or("");
    // Bodies are compared as raw text, so field order and spacing count too.
    EXPECT_EQ(reply.body, c.reply) << c.target << " " << c.body.value_or("");
  }

  // An address holding a password is stored sealed.
  reply = backend_->Send("PUT", "/api/epg/source?" + Server(), R"({"epg_url":"http://h/x?PassWord=s3cret"})");
  EXPECT_EQ(reply.status, 200);
  // Reads the config row directly, since the stored form is what matters here. The parameter is
  // spelled PassWord to show that its name is recognised in any case.
  const auto stored = backend_->db().QuerySingle("SELECT value FROM config WHERE key = @p0", {"epg_url_" + server});
  ASSERT_TRUE(stored);
  EXPECT_TRUE((*stored)["value"].get<std::string>().starts_with("sealed.v1."));

  // A playlist account has no provider guide.
  const auto playlist = backend_->ImportPlaylist();
  // Both routes answer with a status and not with an error code, even though the refresh names a
  // valid stream id.
  EXPECT_EQ(Post("/api/epg/auto-import?server_id=" + std::to_string(playlist)).body, R"({"status":"unsupported"})");
  EXPECT_EQ(Post("/api/epg/refresh", R"({"server_id":)" + std::to_string(playlist) + R"(,"stream_ids":[1]})").body,
            R"({"status":"unsupported"})");
}

}  // namespace
}  // namespace morvanta::testing
