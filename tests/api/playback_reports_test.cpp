// The small report routes of the playback API end to end: line status, the player's picture
// reports, the start-up budget and opening reports.
#include <gtest/gtest.h>

#include "support/catalogue_backend.h"
#include "support/playback_backend.h"

namespace morvanta::api {
namespace {

using testing::PlaybackBackend;

// The tests share one backend, so accounts, provider routes and captured output outlive the test
// that made them. A test added here must not disturb what another counts, such as the two requests
// to the provider or the two "[player] " lines.
class PlaybackReportsTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The class owns the raw pointer from here until
  // TearDownTestSuite, and B() dereferences it unchecked, so B() is valid just between the two.
  static void SetUpTestSuite() { backend_ = new PlaybackBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  static PlaybackBackend& B() { return *backend_; }
  static inline PlaybackBackend* backend_ = nullptr;
};

// The order of steps matters: the count of provider requests is taken before the later lookups,
// which would raise it.
TEST_F(PlaybackReportsTest, LineStatusAsksTheProviderEveryTime) {
  const auto xtream = B().AddXtreamAccount();
  const auto playlist = B().AddPlaylistAccount();
  // The limit arrives as the string "2" and the use as the fraction 1.5. The route answers the
  // numbers 2 and 1.5, so numeric text is converted and a fraction is not rounded.
  B().provider().Route("/player_api.php", testing::LiveReply{.content_type = "application/json",
                                                             .body = R"({"user_info":{"max_connections":"2","active_cons":1.5}})"});
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // A missing or non-numeric id is refused, while an empty one passes and reads as an account that
  // is not there. Unknown and playlist accounts get zeros without "ours"; that field appears just
  // for the Xtream account. Its row stands twice on purpose, to show that the second lookup is not
  // answered from memory.
  const Case cases[] = {
      {"", 400, ""},
      {"?server_id=abc", 400, ""},
      {"?server_id=", 200, R"({"max_connections":0,"active_connections":0})"},
      {"?server_id=999999", 200, R"({"max_connections":0,"active_connections":0})"},
      {"?server_id=" + std::to_string(playlist), 200, R"({"max_connections":0,"active_connections":0})"},
      {"?server_id=" + std::to_string(xtream), 200, R"({"max_connections":2,"active_connections":1.5,"ours":0})"},
      {"?server_id=" + std::to_string(xtream), 200, R"({"max_connections":2,"active_connections":1.5,"ours":0})"},
  };
  for (const auto& c : cases) {
    const auto result = B().Get("/api/streams/line-status" + c.query);
    EXPECT_EQ(result.status, c.status) << c.query;
    EXPECT_EQ(result.body, c.body) << c.query;
  }
  // Seven lookups lead to two requests, one for each Xtream row. A cached answer would give 1, and
  // asking for a playlist or unknown account would give more.
  EXPECT_EQ(B().provider().RequestCount("/player_api.php"), 2u);

  // A provider that answers without account information, or not at all.
  B().provider().Route("/player_api.php", testing::LiveReply{.content_type = "application/json",
                                                             .body = R"({"user_info":"none"})"});
  // Here user_info is text instead of an object. The numbers fall back to 0, but "ours" stays
  // because the account itself is still known.
  EXPECT_EQ(B().Get("/api/streams/line-status?server_id=" + std::to_string(xtream)).body,
            R"({"max_connections":0,"active_connections":0,"ours":0})");
  // Routing the same path again replaces the earlier reply. A provider error of 500 gives the
  // viewer status 0 and 0, not a failed request.
  B().provider().Route("/player_api.php", testing::LiveReply{.status = 500});
  EXPECT_EQ(B().Get("/api/streams/line-status?server_id=" + std::to_string(xtream)).body,
            R"({"max_connections":0,"active_connections":0,"ours":0})");
  // The same route asked through PlayerGet is refused with 401 before the account id can matter.
  EXPECT_EQ(B().PlayerGet("/api/streams/line-status?server_id=1").status, 401);
}

TEST_F(PlaybackReportsTest, PictureReportsBecomeOnePlayerLine) {
  struct Case {
    // Without a value the request carries no body at all, which is a different case from the JSON
    // text "null" below.
    std::optional<std::string> body;
    std::string content_type;
    int status;
  };
  // No body, null and an empty object are accepted as reports with nothing to tell. Other JSON
  // kinds get 400, and a valid object under the wrong content type gets 415. The stop of 399 ms is
  // accepted too but writes no line, so just the last two rows leave a trace.
  const Case cases[] = {
      {std::nullopt, "application/json", 204},
      {"null", "application/json", 204},
      {"{}", "application/json", 204},
      {R"({"stopped_for_ms":399})", "application/json", 204},
      {"[1]", "application/json", 400},
      {"5", "application/json", 400},
      {R"({"stopped_for_ms":1500})", "text/plain", 415},
      {R"({"stopped_for_ms":1500,"position_ms":62000,"ahead_ms":0,"held_ms":2500,"session_id":"ab12\n[remux] x","reason":"stall"})",
       "application/json", 204},
      {R"({"reconnect_attempt":2,"reconnect_of":5,"position_ms":30500,"still_for_ms":8000,"session_id":"ab12"})",
       "application/json", 204},
  };
  for (const auto& c : cases) {
    const auto result = B().Send("POST", "/api/streams/picture", c.body, c.content_type);
    EXPECT_EQ(result.status, c.status) << c.body.value_or("(none)");
    EXPECT_TRUE(result.body.empty());
    // A 204 reply has no content, so it must not name a content type either. The refusals are left
    // out of this check.
    if (c.status == 204) {
      EXPECT_FALSE(result.Header("Content-Type")) << c.body.value_or("(none)");
    }
  }
  // The line is waited for because the reply to the request can arrive before the backend's output
  // has been read.
  const auto stopped = B().backend().process().WaitForLine("[player] picture stopped");
  ASSERT_TRUE(stopped);
  // Milliseconds become seconds with one decimal: 1500 gives 1.5s, 62000 gives 62.0s and 2500
  // gives 2.5s. The line break inside session_id comes out as a space, which keeps the whole
  // report on one line.
  EXPECT_EQ(*stopped,
            "[player] picture stopped 1.5s at 62.0s with 0.0s unbroken ahead and 2.5s held (session ab12 [remux] x, stall)");
  const auto reconnecting = B().backend().process().WaitForLine("[player] telling");
  ASSERT_TRUE(reconnecting);
  // A report with reconnect fields gets the other wording: attempt 2 of 5, 30500 as 30.5s and 8000
  // as 8.0s. It gave no reason, so the brackets hold the session alone.
  EXPECT_EQ(*reconnecting,
            "[player] telling the viewer the connection went, try 2 of 5, at 30.5s after 8.0s of the picture not moving "
            "(session ab12)");
  // Counting comes after both waits, so the expected lines are already in. Each match adds 1, and
  // a total of 2 shows that the empty, short and refused reports wrote nothing.
  int player_lines = 0;
  for (const auto& line : B().backend().Lines()) player_lines += line.starts_with("[player] ");
  EXPECT_EQ(player_lines, 2);
}

TEST_F(PlaybackReportsTest, StartupBudgetAndUnknownOpenings) {
  const auto budget = B().Get("/api/streams/startup-budget");
  EXPECT_EQ(budget.status, 200);
  EXPECT_EQ(budget.body, R"({"seconds":75})");
  EXPECT_EQ(budget.Header("Content-Type"), "application/json");
  // An id that was not begun, one of 65 characters and one of two encoded spaces all get 200 with
  // an empty object. A caller that polls an opening therefore need not handle an error for an odd
  // id.
  for (const std::string& id : {std::string("never-begun"), std::string(65, 'x'), std::string("%20%20")}) {
    const auto opening = B().Get("/api/streams/opening/" + id);
    EXPECT_EQ(opening.status, 200) << id;
    EXPECT_EQ(opening.body, "{}") << id;
  }
}

TEST_F(PlaybackReportsTest, TracksAndLanguagesOfAnItem) {
  const auto server = B().AddXtreamAccount();
  const std::string item = std::to_string(server) + "/movie/123";
  struct Case {
    std::string target;
    int status;
    std::string body;  // exact when not empty
  };
  // An unknown account gives 404 with a code, but an account id that is not a number gives 404
  // with an empty body. A profile id that is malformed or repeated is refused; an empty one counts
  // as not given. The unknown profile 424242 still adds "preferred", with null for both choices.
  const Case cases[] = {
      {"/api/streams/tracks/999999/movie/123", 404, R"({"code":"playback.server_missing"})"},
      {"/api/streams/languages/999999/movie/123", 404, R"({"code":"playback.server_missing"})"},
      {"/api/streams/tracks/abc/movie/123", 404, ""},
      {"/api/streams/tracks/" + item + "?profile_id=abc", 400, ""},
      {"/api/streams/tracks/" + item + "?profile_id=1&profile_id=2", 400, ""},
      {"/api/streams/tracks/" + item, 200, R"({"audio_tracks":[],"subtitle_tracks":[]})"},
      {"/api/streams/tracks/" + item + "?profile_id=", 200, R"({"audio_tracks":[],"subtitle_tracks":[]})"},
      {"/api/streams/tracks/" + item + "?profile_id=424242", 200,
       R"({"audio_tracks":[],"subtitle_tracks":[],"preferred":{"audio":null,"subtitle":null}})"},
  };
  for (const auto& c : cases) {
    const auto result = B().Get(c.target);
    EXPECT_EQ(result.status, c.status) << c.target;
    // Bodies are compared in every row, so an empty expected body requires an empty reply.
    EXPECT_EQ(result.body, c.body) << c.target;
  }
  // Just the key names and their order are fixed here; the values are left open.
  const auto languages = testing::JsonBody(B().Get("/api/streams/languages/" + item));
  EXPECT_EQ(testing::Keys(languages), (std::vector<std::string>{"audio", "subtitle", "known"}));
}

TEST_F(PlaybackReportsTest, ChannelPictureRoutes) {
  struct Case {
    std::string method, target;
    std::optional<std::string> body;
    std::string content_type;
    int status;
    std::string reply;
  };
  // GET needs one numeric server_id but takes an empty or negative one, and a stream_ids list of
  // commas and spaces names no channel. POST gives the same code for a missing body and for a
  // missing, null or empty list. Broken JSON is a plain 400 with no code, and text/plain is
  // refused although its body is valid.
  const Case cases[] = {
      {"GET", "/api/live/previews", std::nullopt, "", 400, ""},
      {"GET", "/api/live/previews?server_id=abc", std::nullopt, "", 400, ""},
      {"GET", "/api/live/previews?server_id=1&server_id=2", std::nullopt, "", 400, ""},
      {"GET", "/api/live/previews?server_id=", std::nullopt, "", 200, R"({"previews":{},"working":false})"},
      {"GET", "/api/live/previews?server_id=-3&stream_ids=,%20,", std::nullopt, "", 200,
       R"({"previews":{},"working":false})"},
      {"POST", "/api/live/previews", std::nullopt, "application/json", 400, R"({"code":"preview.no_channels_named"})"},
      {"POST", "/api/live/previews", R"({"server_id":1})", "application/json", 400,
       R"({"code":"preview.no_channels_named"})"},
      {"POST", "/api/live/previews", R"({"server_id":1,"stream_ids":null})", "application/json", 400,
       R"({"code":"preview.no_channels_named"})"},
      {"POST", "/api/live/previews", R"({"server_id":1,"stream_ids":[]})", "application/json", 400,
       R"({"code":"preview.no_channels_named"})"},
      {"POST", "/api/live/previews", R"({"server_id":1,"stream_ids":[5]})", "text/plain", 415, ""},
      {"POST", "/api/live/previews", R"({"server_id":1,"stream_id)", "application/json", 400, ""},
      {"DELETE", "/api/live/previews", std::nullopt, "", 200, R"({"working":false})"},
  };
  for (const auto& c : cases) {
    const auto result = B().Send(c.method, c.target, c.body, c.content_type);
    EXPECT_EQ(result.status, c.status) << c.method << " " << c.target << " " << c.body.value_or("");
    EXPECT_EQ(result.body, c.reply) << c.method << " " << c.target << " " << c.body.value_or("");
  }
  // Channels of an account that does not exist are queued; the walk finds no address for them.
  const auto asked = testing::JsonBody(
      B().Send("POST", "/api/live/previews", R"({"server_id":999999,"stream_ids":[5,5,6]})"));
  // The keys are compared without their values, so this does not depend on how far the walk has
  // come or on how the repeated 5 is counted.
  EXPECT_EQ(testing::Keys(asked), (std::vector<std::string>{"queued", "working"}));
  // Stopping reports no work left even right after channels were queued, and it ends this test's
  // walk on the shared backend.
  EXPECT_EQ(B().Send("DELETE", "/api/live/previews").body, R"({"working":false})");
}

}  // namespace
}  // namespace morvanta::api
