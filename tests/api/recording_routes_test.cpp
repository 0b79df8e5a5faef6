// The recording and schedule routes against the running back end: a live channel of the fake
// provider is recorded through the start route, stopped, listed, played back through a playback
// session that ffprobe reads and deleted with its file; every refusal answers its code and status;
// schedules are listed in state order and cancelled, and a cancelled schedule never records.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "parental/parental_store.h"
#include "support/catalogue_backend.h"
#include "support/media_fixtures.h"
#include "support/media_tool.h"
#include "support/playback_backend.h"

namespace morvanta {
namespace {

using nlohmann::json;
using testing::ErrorCode;
using testing::HttpResult;
using testing::JsonBody;
using testing::Now;
using testing::PlaybackBackend;

// Polls `done` every 200 ms for at most `limit`.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  // The deadline is taken once from the steady clock, so a change of the wall clock can't stretch
  // or cut the wait. A slow `done` can still run past it, as the time is only looked at between
  // calls.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // One last call after the deadline counts a condition that came true during the final sleep, and
  // it makes a limit of zero still ask once.
  return done();
}

// GoogleTest builds this fixture anew for every test, so each one starts with its own back end,
// one account and three channels. The tests lean on that seed: channels 41 and 0 share category
// '7', 42 sits alone in '8', and only 41 is given a stream by the fake provider.
class RecordingRoutes : public ::testing::Test {
 protected:
  // The initialisers feed each other: the account is added through `b_`, and `s_` is the text of
  // the id that returns, ready to be put into a route.
  RecordingRoutes() : server_(b_.AddXtreamAccount()), s_(std::to_string(server_)) {
    b_.db().Execute("INSERT INTO channels(stream_id, server_id, category_id, name) VALUES"
                    "(41, @p0, '7', 'News'), (42, @p0, '8', 'Sport'), (0, @p0, '7', 'Zero')",
                    {server_});
    b_.ServeChannel(server_, 41);
  }

  // Writes a finished recording straight into the table, so playback can be tested with any file
  // and length without a capture. The row claims to have run for the last minute and has a size of
  // 0 whatever the file holds. `RETURNING id` hands back the key the play route needs.
  std::int64_t RecordingRow(std::int64_t content_id, const std::string& file, std::int64_t duration_ms) {
    const auto row = b_.db().QuerySingle(
        "INSERT INTO recordings(server_id, content_type, content_id, title, kind, state, file_path, started_at, "
        "ended_at, size_bytes, duration_ms) VALUES(@p0, 'live', @p1, 't', 'recording', 'completed', @p2, @p4 - 60, "
        "@p4, 0, @p3) RETURNING id",
        {server_, content_id, file, duration_ms, Now()});
    return (*row)["id"].get<std::int64_t>();
  }

  // Members are initialised in the order they are declared, not the order of the constructor's
  // list, so these three must stay in this order: the id comes from the back end and the text from
  // the id.
  PlaybackBackend b_;
  const std::int64_t server_;
  const std::string s_;
};

// One recording is followed through its whole life, so each step needs the one before it: the
// reply to the start gives the id and file path, the stop gives the length that the offset is
// checked against, and the delete comes last because playback needs the file.
TEST_F(RecordingRoutes, ALiveChannelIsRecordedStoppedListedPlayedAndDeleted) {
  EXPECT_EQ(b_.Get("/api/recordings").body, "[]");
  // "Timeshift" is not "timeshift": an ordinary recording.
  const auto started = b_.Send("POST", "/api/recordings/start/" + s_ + "/live/41?kind=Timeshift");
  ASSERT_EQ(started.status, 200) << started.body;
  const auto row = JsonBody(started);
  // Comparing vectors pins the order of the fields as well as their names, so a field added,
  // dropped or moved in the reply fails here.
  EXPECT_EQ(testing::Keys(row),
            (std::vector<std::string>{"id", "server_id", "content_type", "content_id", "title", "kind", "state",
                                      "file_path", "started_at", "ended_at", "size_bytes", "duration_ms"}));
  EXPECT_EQ(row["kind"], "recording");
  EXPECT_EQ(row["state"], "recording");
  // The request sent no title, so this one comes from the channel's row.
  EXPECT_EQ(row["title"], "News");
  EXPECT_TRUE(row["ended_at"].is_null());
  const std::int64_t id = row["id"];
  const std::string base = "/api/recordings/" + std::to_string(id);
  const std::filesystem::path file = row["file_path"].get<std::string>();
  // No reply carries a provider address (they hold the password).
  EXPECT_EQ(started.body.find(PlaybackBackend::kPassword), std::string::npos);

  const auto twice = b_.Send("POST", "/api/recordings/start/" + s_ + "/live/41");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(ErrorCode(twice), "This item is already being recorded.");

  // Bytes in the file show that the capture is really running. A stop sent before that could end a
  // recording with nothing in it to play.
  ASSERT_TRUE(WaitFor([&] { return JsonBody(b_.Get(base))["size_bytes"].get<std::int64_t>() > 0; },
                      std::chrono::seconds(20)));
  // A few more seconds give the recording some length, which the offset check and ffprobe below
  // work on.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(b_.Send("POST", base + "/stop").body, R"({"ok":true})");
  EXPECT_EQ(b_.Send("POST", base + "/stop").body, R"({"ok":true})");  // an ended recording
  const auto stopped = JsonBody(b_.Get(base));
  EXPECT_EQ(stopped["state"], "completed");
  EXPECT_FALSE(stopped["ended_at"].is_null());
  // The size in the row must be that of the finished file, not a figure left over from while it
  // was still growing.
  EXPECT_EQ(stopped["size_bytes"].get<std::int64_t>(), static_cast<std::int64_t>(std::filesystem::file_size(file)));
  // The slash at the end must reach the same list as the address without it. The entry is compared
  // whole with the reply for the single recording, so the two routes can't drift apart.
  const auto listed = JsonBody(b_.Get("/api/recordings/"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], stopped);
  const auto limits = JsonBody(b_.Get("/api/recordings/limits"));
  EXPECT_EQ(testing::Keys(limits),
            (std::vector<std::string>{"folder", "used_bytes", "recording_count", "max_total_bytes",
                                      "max_bytes_per_recording", "max_hours", "retention_days", "timeshift_max_bytes",
                                      "timeshift_max_hours"}));
  EXPECT_EQ(limits["recording_count"], 1);
  // This holds because the folder contains just this one recording; a second one in this test
  // would have to be added to the sum.
  EXPECT_EQ(limits["used_bytes"], stopped["size_bytes"]);
  EXPECT_EQ(limits["folder"], file.parent_path().string());

  // Played back through a playback session that ffprobe reads over HTTP; the offset is clamped.
  const std::int64_t length = stopped["duration_ms"];
  // The flag values are part of the check: `TRUE` in capitals and an empty value are both
  // accepted, while the refusal test shows `1` and `maybe` turned away.
  const auto play = b_.Send("POST", base + "/play?offset_ms=999999&client_hevc=TRUE&client_vp9=");
  ASSERT_EQ(play.status, 200) << play.body;
  const auto session = JsonBody(play);
  EXPECT_EQ(testing::Keys(session), (std::vector<std::string>{"session_id", "hls_url", "duration_ms", "offset_ms"}));
  EXPECT_EQ(session["duration_ms"], length);
  // The offset is held to three seconds before the end, and never below zero: a length of 5000
  // gives 2000, and a length of 2000 gives 0 instead of -1000.
  EXPECT_EQ(session["offset_ms"], std::max<std::int64_t>(0, length - 3000));
  const std::string address = session["hls_url"];
  EXPECT_EQ(address, "http://127.0.0.1:" + std::to_string(b_.port()) + "/hls/" +
                         session["session_id"].get<std::string>() + "/stream.m3u8");
  // Whatever host the request names, the address is the loopback one.
  testing::HttpCall other_host{.method = "POST", .target = base + "/play?offset_ms=-5",
                               .headers = {{"X-RADO-Token", b_.backend().token()}},
                               .timeout = std::chrono::seconds(60), .host = "localhost:" + std::to_string(b_.port())};
  const auto from_start = JsonBody(testing::SendHttp(b_.port(), other_host));
  EXPECT_TRUE(from_start["hls_url"].get<std::string>().starts_with("http://127.0.0.1:" + std::to_string(b_.port()) +
                                                                   "/hls/"));
  // A negative offset is raised to the start of the recording, where -5 becomes 0, and is not
  // refused.
  EXPECT_EQ(from_start["offset_ms"], 0);
  // ffprobe opens the address like an outside player, with no token header. `csv=p=0` prints bare
  // stream types, so finding "video" means that a video stream was recognised.
  const auto probed = testing::MediaTool::Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of",
                                               "csv=p=0", from_start["hls_url"].get<std::string>()});
  EXPECT_EQ(probed.exit_code, 0) << probed.output;
  EXPECT_NE(probed.output.find("video"), std::string::npos) << probed.output;

  // Deleted with its file; a second delete and a read find nothing.
  EXPECT_EQ(b_.Send("DELETE", base).body, R"({"ok":true})");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(b_.Send("DELETE", base).body, R"({"ok":false,"msg":"recording.not_found"})");
  EXPECT_EQ(b_.Get(base).body, "{}");
  EXPECT_EQ(b_.Get("/api/recordings").body, "[]");
}

// The steps share one database and build on each other: the count further down expects only the
// row made here, the size limit stays in force until it is deleted, and the child profile stays
// active to the end. A new case has to be placed with that in mind.
TEST_F(RecordingRoutes, RefusalsAnswerTheirCodes) {
  const std::int64_t playlist = b_.AddPlaylistAccount();
  const std::string p = std::to_string(playlist);
  b_.db().Execute("INSERT INTO channels(stream_id, server_id, name) VALUES(5, @p0, 'Unstored')", {playlist});
  const std::int64_t one_line = b_.AddXtreamAccount(1);
  const std::string o = std::to_string(one_line);
  b_.db().Execute("INSERT INTO channels(stream_id, server_id, name) VALUES(31, @p0, 'Watched')", {one_line});
  b_.ServeChannel(one_line, 31);
  // Someone watches the one-line account's channel through the live proxy.
  const auto signed_reply = JsonBody(b_.Get("/api/streams/signed/live/31?server_id=" + o));
  // This request is what makes the line busy. Without it the 409 case for channel 31 would have no
  // viewer to give way to.
  ASSERT_EQ(b_.PlayerGet(b_.Target(signed_reply["url"].get<std::string>())).status, 200);
  // The row is complete but its file was never written, which sets it apart from recording 777,
  // which has no row at all. Both answer 404, with different codes.
  const std::int64_t gone = RecordingRow(41, (b_.backend().DataDir() / "nothing.mkv").string(), 5000);

  // Several rows pin the order of the checks. Account 999 doesn't exist, yet a film asked for as
  // timeshift gets 400, so the kind is judged before the account is looked up; the plain live
  // start on 999 gets the 404. The type is matched exactly, so `Live` is refused, and an id counts
  // only within its type: 41 is a channel but not an episode.
  struct Case {
    std::string method, target;
    int status;
    std::string code;
  } cases[] = {
      {"POST", "/api/recordings/start/" + s_ + "/Live/41", 400, "playback.unsupported_content"},
      {"POST", "/api/recordings/start/" + s_ + "/series/41", 400, "playback.unsupported_content"},
      {"POST", "/api/recordings/start/999/movie/7?kind=timeshift", 400, "Only a live channel can be paused."},
      {"POST", "/api/recordings/start/999/live/41", 404, "playback.server_missing"},
      {"POST", "/api/recordings/start/" + s_ + "/live/404404", 404, "Item not found"},
      {"POST", "/api/recordings/start/" + s_ + "/episode/41", 404, "Item not found"},
      {"POST", "/api/recordings/start/" + p + "/live/5", 404, "playback.no_stream_url"},
      {"POST", "/api/recordings/start/" + o + "/live/31", 409,
       "The provider line is carrying a stream that is being watched, so the recording waits its turn."},
      // The provider sends nothing for channel 42: neither candidate gives a stream.
      {"POST", "/api/recordings/start/" + s_ + "/live/42", 500,
       "The recording could not be started: the provider did not send a stream this player can store."},
      {"POST", "/api/recordings/777/play", 404, "recording.not_found"},
      {"POST", "/api/recordings/" + std::to_string(gone) + "/play", 404, "The recorded file is no longer on disk."},
  };
  for (const auto& c : cases) {
    const auto reply = b_.Send(c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(ErrorCode(reply), c.code) << c.target;
    // `rfind` from position 0 matches only at the start, so a charset after the type is allowed,
    // while a missing header becomes an empty text and fails.
    EXPECT_EQ(reply.Header("Content-Type").value_or("").rfind("application/json", 0), 0u) << c.target;
  }
  // Stop and delete answer 200 with `ok` false for an unknown id, unlike play, which answers 404.
  for (const std::string method : {"POST", "DELETE"}) {
    const auto reply = b_.Send(method, method == "POST" ? "/api/recordings/777/stop" : "/api/recordings/777");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":false,"msg":"recording.not_found"})");
  }
  EXPECT_EQ(b_.Get("/api/recordings/12345").body, "{}");
  // The recording used here has no file, so a well-formed request gets 404. Getting 400 with an
  // empty body shows that the query is parsed before the recording is looked at.
  for (const std::string query : {"?client_hevc=1", "?client_av1=maybe", "?offset_ms=1.5", "?offset_ms=x"}) {
    const auto reply = b_.Send("POST", "/api/recordings/" + std::to_string(gone) + "/play" + query);
    EXPECT_EQ(reply.status, 400) << query;
    EXPECT_EQ(reply.body, "") << query;
  }
  // Refused starts wrote nothing.
  EXPECT_EQ(b_.db().QuerySingle("SELECT COUNT(*) AS n FROM recordings")->at("n"), 1);

  // A film's candidates: its own container first, then the stored-file list; the log names only
  // the last segment of each address, never the account's password.
  b_.db().Execute("INSERT INTO movies(stream_id, server_id, name, container_extension) VALUES"
                  "(9, @p0, 'No extension', NULL), (10, @p0, 'Mp4', 'mp4')",
                  {server_});
  // The provider serves neither film, so every candidate is tried and fails, which puts the full
  // list of attempts in the log.
  for (const std::string film : {"9", "10"})
    EXPECT_EQ(b_.Send("POST", "/api/recordings/start/" + s_ + "/movie/" + film).status, 500) << film;
  std::vector<std::string> attempts;
  // The password check covers every line logged so far, not only those of the two films. The dot
  // in `item=9.` keeps other ids that begin with 9 out, and the cut at " wait=" drops the part
  // after the address.
  for (const auto& line : b_.backend().Lines()) {
    EXPECT_EQ(line.find("/" + std::string(PlaybackBackend::kPassword) + "/"), std::string::npos) << line;
    if (line.starts_with("[recording] attempt") && (line.find("item=9.") != std::string::npos ||
                                                    line.find("item=10.") != std::string::npos))
      attempts.push_back(line.substr(0, line.find(" wait=")));
  }
  // Film 9 has no container stored and starts with mkv. Film 10 puts its own mp4 first and then
  // skips it in the common list, so both end up with four attempts and none is tried twice.
  EXPECT_EQ(attempts, (std::vector<std::string>{
                          "[recording] attempt 1/4 item=9.mkv", "[recording] attempt 2/4 item=9.mp4",
                          "[recording] attempt 3/4 item=9.ts", "[recording] attempt 4/4 item=9.m3u8",
                          "[recording] attempt 1/4 item=10.mp4", "[recording] attempt 2/4 item=10.mkv",
                          "[recording] attempt 3/4 item=10.ts", "[recording] attempt 4/4 item=10.m3u8"}));

  // A full recordings folder.
  b_.db().Execute("INSERT INTO config(key, value) VALUES('recordings_max_bytes', '0')");
  // The limit of 0 bytes leaves no room for any recording. The same channel starts normally
  // further down, once the limit is deleted.
  const auto full = b_.Send("POST", "/api/recordings/start/" + s_ + "/live/41");
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(ErrorCode(full), "The recordings folder is at its size limit and nothing older could be removed.");

  // A child's locked category: starting is not the profile's business, playing back is, also for
  // a channel whose stream id is 0.
  const std::int64_t child =
      (*b_.db().QuerySingle("INSERT INTO profiles(name, kind) VALUES('Kid', 'child') RETURNING id"))["id"];
  // The lock names account, type and category, so it covers channels 41 and 0 and leaves 42 open.
  b_.db().Execute("INSERT INTO profile_locked_categories VALUES(@p0, @p1, 'live', '7')", {child, server_});
  parental::ParentalStore::SetActiveProfile(b_.db(), child);
  // A real media file stands behind these rows, so a 403 can only come from the lock and not from
  // a missing file.
  const std::string film = testing::MediaFixtures::H264AacSubripMkv().string();
  // Stream id 0 is a real channel here. A check that took 0 for "no channel" would let its
  // recording through.
  for (const std::int64_t channel : {std::int64_t{41}, std::int64_t{0}}) {
    const auto reply = b_.Send("POST", "/api/recordings/" + std::to_string(RecordingRow(channel, film, 0)) + "/play");
    EXPECT_EQ(reply.status, 403) << channel;
    EXPECT_EQ(ErrorCode(reply), "parental.locked") << channel;
  }
  // Category '8' isn't locked, so the same child may play this one. The size limit is still 0 at
  // this point and doesn't stop playback.
  const auto allowed = b_.Send("POST", "/api/recordings/" + std::to_string(RecordingRow(42, film, 0)) + "/play");
  EXPECT_EQ(allowed.status, 200) << allowed.body;
  // The limit has to go first, or the next start would answer 507 and say nothing about the lock.
  b_.db().Execute("DELETE FROM config WHERE key='recordings_max_bytes'");
  const auto locked_start = b_.Send("POST", "/api/recordings/start/" + s_ + "/live/41");
  ASSERT_EQ(locked_start.status, 200) << locked_start.body;
  // The recording is deleted right after its start with no stop in between, and the route must
  // accept that.
  EXPECT_EQ(b_.Send("DELETE", "/api/recordings/" + std::to_string(JsonBody(locked_start)["id"].get<std::int64_t>())).body,
            R"({"ok":true})");
}

TEST_F(RecordingRoutes, SchedulesAreRefusedCreatedListedInStateOrderAndCancelled) {
  const std::int64_t now = Now();
  const std::int64_t later = now + 7200;  // far enough ahead that the sweep leaves these alone
  // Builds the request as plain text. `extra` goes in just before the closing brace, so it has to
  // begin with a comma, and it can hold values of the wrong kind or case.
  const auto body = [&](std::int64_t channel, std::int64_t starts, std::int64_t ends, const std::string& extra = "") {
    return R"({"server_id": )" + s_ + R"(, "content_id": )" + std::to_string(channel) + R"(, "starts_at": )" +
           std::to_string(starts) + R"(, "ends_at": )" + std::to_string(ends) + extra + "}";
  };
  // No body and an empty object are separate cases with the same answer. The row with account 0
  // has a window long past but still gets `missing_window`, so completeness is judged first. The
  // limits are tried closely: 21601 seconds is one more than six hours, and 1209700 is 100 seconds
  // beyond fourteen days (1209600), which leaves room for the clock to move on during the test.
  struct Case {
    std::optional<std::string> body;
    int status;
    std::string reply;
  } cases[] = {
      {std::nullopt, 400, R"({"code":"recording.schedule.missing_window"})"},
      {"{}", 400, R"({"code":"recording.schedule.missing_window"})"},
      {R"({"server_id": 0, "content_id": 41, "starts_at": 1, "ends_at": 2, "content_type": null})", 400,
       R"({"code":"recording.schedule.missing_window"})"},
      {R"({"server_id": )" + s_ + R"(, "content_id": 41, "starts_at": null, "ends_at": )" + std::to_string(later) + "}",
       400,
       R"({"code":"recording.schedule.missing_window"})"},
      {body(41, later, later + 60, R"(, "content_type": "LIVE")"), 400, R"({"code":"recording.schedule.live_only"})"},
      {body(41, later, later + 60, R"(, "content_type": "")"), 400, R"({"code":"recording.schedule.live_only"})"},
      {body(41, later, later), 400, R"({"code":"recording.schedule.ends_before_start","args":{}})"},
      {body(41, now - 3600, now - 1), 400, R"({"code":"recording.schedule.already_over","args":{}})"},
      {body(41, later, later + 21601), 400, R"({"code":"recording.schedule.too_long","args":{"hours":6}})"},
      {body(41, now + 1209700, now + 1209760), 400,
       R"({"code":"recording.schedule.too_far_ahead","args":{"days":14}})"},
      {body(404404, later, later + 60), 404, R"({"code":"recording.schedule.channel_missing"})"},
      {R"({"server_id": "x"})", 400, ""},
  };
  for (const auto& c : cases) {
    const auto reply = b_.Send("POST", "/api/recordings/schedule/", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.value_or("(none)");
    EXPECT_EQ(reply.body, c.reply) << c.body.value_or("(none)");
  }
  // The body itself is valid, so only the content type can be the reason for the refusal.
  EXPECT_EQ(b_.Send("POST", "/api/recordings/schedule", body(41, later, later + 60), "text/plain").status, 415);
  // No refused request may leave a row, and the list of four further down relies on that too.
  EXPECT_EQ(b_.db().QuerySingle("SELECT COUNT(*) AS n FROM recording_schedules")->at("n"), 0);

  // Created: the stored row; a blank title takes the channel's name, a given one is trimmed.
  const auto created = b_.Send("POST", "/api/recordings/schedule", body(41, later, later + 21600, R"(, "title": " ")"));
  // This plan lasts exactly 21600 seconds, the longest allowed, so together with the refused 21601
  // it fixes the limit as inclusive.
  ASSERT_EQ(created.status, 200) << created.body;
  const auto row = JsonBody(created);
  EXPECT_EQ(testing::Keys(row),
            (std::vector<std::string>{"id", "server_id", "content_type", "content_id", "title", "starts_at", "ends_at",
                                      "state", "recording_id", "message", "created_at"}));
  EXPECT_EQ(row["title"], "News");
  EXPECT_EQ(row["state"], "waiting");
  EXPECT_EQ(row["content_type"], "live");
  EXPECT_TRUE(row["recording_id"].is_null());
  EXPECT_EQ(row["message"], "");
  // The back end stamped the row a moment before the test reads its own clock, hence the two
  // seconds of tolerance.
  EXPECT_NEAR(row["created_at"].get<double>(), static_cast<double>(Now()), 2.0);
  const auto early = JsonBody(b_.Send("POST", "/api/recordings/schedule",
                                      body(42, later - 600, later, R"(, "title": "  Match  ", "content_type": "live")")));
  EXPECT_EQ(early["title"], "Match");
  // The end differs from the stored plan's, 60 seconds against 21600 after the same start, and it
  // still counts as already planned.
  const auto again = b_.Send("POST", "/api/recordings/schedule", body(41, later, later + 60));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"code":"recording.schedule.already_planned"})");

  // A recording schedule comes before a waiting one that starts earlier; a cancelled one after a
  // waiting one that starts later. The list names the channel, or null for one no longer listed.
  b_.db().Execute("INSERT INTO recording_schedules(server_id, content_id, title, starts_at, ends_at, state, created_at) "
                  "VALUES(@p0, 99, 'gone', @p1, @p2, 'recording', 1), (@p0, 41, 'old', @p3, @p4, 'cancelled', 1)",
                  {server_, later + 3600, later + 3660, now - 60, now + 60});
  // Sorted by start alone, "old" would come first and "gone" last. With the state ahead of the
  // start the order is gone (recording), Match (waiting, ten minutes before `later`), the News
  // plan (waiting, at `later`) and old (cancelled).
  const auto listed = JsonBody(b_.Get("/api/recordings/schedule"));
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0]["title"], "gone");
  EXPECT_TRUE(listed[0]["channel_name"].is_null());
  EXPECT_EQ(listed[1]["title"], "Match");
  EXPECT_EQ(listed[1]["channel_name"], "Sport");
  EXPECT_EQ(listed[2]["id"], row["id"]);
  EXPECT_EQ(listed[3]["title"], "old");

  // Cancelled once; then final. The same plan is accepted again after the cancel.
  const std::string target = "/api/recordings/schedule/" + std::to_string(row["id"].get<std::int64_t>());
  EXPECT_EQ(b_.Send("DELETE", target).body, R"({"cancelled":true,"state":"cancelled"})");
  // Repeating the cancel is no error: `cancelled` tells whether this call changed anything, and
  // `state` where the plan stands now.
  EXPECT_EQ(b_.Send("DELETE", target).body, R"({"cancelled":false,"state":"cancelled"})");
  const auto missing = b_.Send("DELETE", "/api/recordings/schedule/424242");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"code":"recording.schedule.not_found"})");
  // This is the window that was created first. A cancelled plan no longer blocks it, or the answer
  // would be 409 as above.
  EXPECT_EQ(b_.Send("POST", "/api/recordings/schedule", body(41, later, later + 21600)).status, 200);
}

TEST_F(RecordingRoutes, ACancelledScheduleNeverRecordsAndCancellingARecordingOneStopsItsCapture) {
  // Both plans come due together, five seconds from now.
  const std::int64_t starts = Now() + 35;
  // The same text is posted twice, so the two plans differ only in that the first is cancelled.
  // The start must lie far enough ahead for both posts and the cancel to finish before the sweep
  // picks a plan up.
  const std::string plan = R"({"server_id": )" + s_ + R"(, "content_id": 41, "starts_at": )" +
                           std::to_string(starts) + R"(, "ends_at": )" + std::to_string(starts + 60) + "}";
  const auto first = JsonBody(b_.Send("POST", "/api/recordings/schedule", plan));
  const std::string first_target = "/api/recordings/schedule/" + std::to_string(first["id"].get<std::int64_t>());
  // The cancel has to come before the second post, which would otherwise be refused as already
  // planned.
  EXPECT_EQ(b_.Send("DELETE", first_target).body, R"({"cancelled":true,"state":"cancelled"})");
  const auto second = JsonBody(b_.Send("POST", "/api/recordings/schedule", plan));
  ASSERT_EQ(second["state"], "waiting") << second.dump();
  const std::int64_t second_id = second["id"];

  // The sweep starts the second plan; the cancelled one stays as it was.
  json schedule;
  // The wait ends on any state other than waiting, so a plan that failed to start is reported at
  // once by the assertion below with its full row, instead of using up the minute.
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& s : JsonBody(b_.Get("/api/recordings/schedule")))
          if (s["id"] == second_id) schedule = s;
        return schedule["state"] != "waiting";
      },
      std::chrono::seconds(60)));
  ASSERT_EQ(schedule["state"], "recording") << schedule.dump();
  const auto recordings = JsonBody(b_.Get("/api/recordings"));
  // Both plans covered the same window, so a single recording, tied to the second plan by its id,
  // shows that the cancelled one started nothing.
  ASSERT_EQ(recordings.size(), 1u);
  EXPECT_EQ(recordings[0]["id"], schedule["recording_id"]);
  EXPECT_EQ(recordings[0]["state"], "recording");
  const auto cancelled = *b_.db().QuerySingle("SELECT * FROM recording_schedules WHERE id=@p0",
                                             {first["id"].get<std::int64_t>()});
  EXPECT_EQ(cancelled["state"], "cancelled");
  EXPECT_TRUE(cancelled["recording_id"].is_null());

  // Cancelling the recording plan stops its capture; the recording stays.
  const std::string second_target = "/api/recordings/schedule/" + std::to_string(second_id);
  EXPECT_EQ(b_.Send("DELETE", second_target).body, R"({"cancelled":true,"state":"cancelled"})");
  // Read straight after the cancel with no polling: the capture must have ended by the time the
  // DELETE answers.
  const auto kept = JsonBody(b_.Get("/api/recordings/" + std::to_string(schedule["recording_id"].get<std::int64_t>())));
  // Any ended state will do here; what counts is that the recording no longer runs and has an end
  // time.
  EXPECT_NE(kept["state"], "recording") << kept.dump();
  EXPECT_FALSE(kept["ended_at"].is_null());
  EXPECT_EQ(JsonBody(b_.Get("/api/recordings")).size(), 1u);
}

}  // namespace
}  // namespace morvanta
