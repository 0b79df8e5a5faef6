// A film played through a playback session end to end: the back-end executable opens the film
// from a provider on loopback, and the session's HLS is decoded, described, paused, pictured and
// stopped through the routes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/catalogue_backend.h"
#include "support/loopback_file_server.h"
#include "support/media_fixtures.h"
#include "support/media_tool.h"
#include "support/playback_backend.h"
#include "support/temp_folder.h"

namespace morvanta::api {
namespace {

using namespace std::chrono_literals;
using testing::JsonBody;
using testing::PlaybackBackend;

// The line of `playlist` that follows the first line containing `marker`, or the value of its
// URI attribute when the marked line has one.
std::string AddressAfter(const std::string& playlist, std::string_view marker) {
  const auto at = playlist.find(marker);
  if (at == std::string::npos) return "";
  const auto line_end = playlist.find('\n', at);
  const std::string line = playlist.substr(at, line_end - at);
  if (const auto uri = line.find("URI=\""); uri != std::string::npos)
    return line.substr(uri + 5, line.find('"', uri + 5) - uri - 5);
  const auto next_end = playlist.find('\n', line_end + 1);
  return playlist.substr(line_end + 1, next_end == std::string::npos ? std::string::npos : next_end - line_end - 1);
}

// `relative` resolved against the folder of the local address `base` ("/hls/<id>/…").
std::string Beside(const std::string& base, const std::string& relative) {
  return base.substr(0, base.rfind('/') + 1) + relative;
}

TEST(PlaybackSessionRoutes, AFilmPlaysThroughASession) {
  PlaybackBackend backend;
  testing::TempFolder films;
  std::filesystem::copy_file(testing::MediaFixtures::SubtitledFilmMkv(), films / "77.mkv");
  testing::LoopbackFileServer provider(films.Path());
  const auto server = backend.AddFilmAccount(provider.Url(""));
  const std::string prefix = "/api/streams/remux/";

  const auto start = backend.Send("POST", "/api/streams/remux/start/" + std::to_string(server) +
                                              "/movie/77?subtitle_index=0&opening_id=film-1");
  ASSERT_EQ(start.status, 200) << start.body;
  const auto started = JsonBody(start);
  EXPECT_EQ(testing::Keys(started),
            (std::vector<std::string>{"session_id", "hls_url", "duration_ms", "connection_limit"}));
  const std::string id = started["session_id"];
  const std::string hls_url = started["hls_url"];
  EXPECT_EQ(hls_url, "http://127.0.0.1:" + std::to_string(backend.port()) + "/hls/" + id + "/master.m3u8");
  EXPECT_EQ(started["connection_limit"], 2);
  const auto opening = JsonBody(backend.Get("/api/streams/opening/film-1"));
  EXPECT_EQ(opening["note"], "opening.note.arranging_picture");
  EXPECT_EQ(opening["finished"], true);

  // Wait until the whole film is in the session's folder.
  nlohmann::ordered_json status;
  for (int i = 0; i < 300; ++i) {
    status = JsonBody(backend.Get(prefix + id));
    if (status.value("produced_ms", 0) >= 11000 || !status.value("running", true)) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(testing::Keys(status),
            (std::vector<std::string>{"ok", "session_id", "paused", "holding", "buffer_ms", "produced_ms",
                                      "position_ms", "target_ms", "running", "age_seconds", "smaller_version"}));
  EXPECT_GE(status.value("produced_ms", 0), 11000) << status.dump();

  // The session's HLS decodes over the film's length, and its WebVTT rendition is served.
  const auto probed = testing::MediaTool::Run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                               "default=noprint_wrappers=1:nokey=1", hls_url});
  ASSERT_EQ(probed.exit_code, 0) << probed.output;
  EXPECT_NEAR(std::stod(probed.output), 12.0, 1.0) << probed.output;
  EXPECT_EQ(testing::MediaTool::DecodeErrors(hls_url), "");
  const std::string local = hls_url.substr(hls_url.find("/hls/"));
  const auto master = backend.PlayerGet(local);
  ASSERT_EQ(master.status, 200);
  const std::string subtitles = AddressAfter(master.body, "TYPE=SUBTITLES");
  ASSERT_FALSE(subtitles.empty()) << master.body;
  const auto subtitle_playlist = backend.PlayerGet(Beside(local, subtitles));
  ASSERT_EQ(subtitle_playlist.status, 200);
  // Every cue segment carries the timestamp map; the first cue (2 s to 4 s) is in the segment
  // after the 1 s first one.
  std::vector<std::string> cue_bodies;
  std::istringstream cue_lines(subtitle_playlist.body);
  for (std::string line; std::getline(cue_lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto vtt = backend.PlayerGet(Beside(Beside(local, subtitles), line));
    EXPECT_EQ(vtt.Header("Content-Type"), "text/vtt");
    EXPECT_TRUE(vtt.body.starts_with("WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:126000,LOCAL:00:00:00.000\n")) << vtt.body;
    cue_bodies.push_back(vtt.body);
  }
  ASSERT_GE(cue_bodies.size(), 2u) << subtitle_playlist.body;
  EXPECT_EQ(cue_bodies[0].find("First words"), std::string::npos) << cue_bodies[0];
  EXPECT_NE(cue_bodies[1].find("First words"), std::string::npos) << cue_bodies[1];

  // Pause, picture, list and line status while the session is open.
  const auto paused = JsonBody(backend.Send("POST", prefix + id + "/pause", R"({"paused":true,"position_ms":1000})"));
  EXPECT_EQ(paused["paused"], true);
  EXPECT_EQ(paused["position_ms"], 1000);
  EXPECT_EQ(paused["target_ms"], 300000);
  EXPECT_TRUE(paused["smaller_version"].is_null());
  const auto frame = backend.Get(prefix + id + "/frame?position_ms=3000");
  EXPECT_EQ(frame.status, 200);
  EXPECT_EQ(frame.Header("Content-Type"), "image/jpeg");
  EXPECT_TRUE(frame.body.starts_with("\xFF\xD8")) << "not a JPEG";
  const auto listed = JsonBody(backend.Get(prefix + "sessions"));
  ASSERT_TRUE(listed.contains(id)) << listed.dump();
  EXPECT_EQ(testing::Keys(listed[id]), (std::vector<std::string>{"pid", "dir", "age_seconds", "running"}));
  EXPECT_EQ(JsonBody(backend.Get("/api/streams/line-status?server_id=" + std::to_string(server)))["ours"], 1);

  // Unknown sessions answer 200 as the routes say; DELETE of "sessions" names a session.
  EXPECT_EQ(backend.Get(prefix + "unknown").body, "{}");
  EXPECT_EQ(backend.Send("POST", prefix + "unknown/pause", R"({"paused":false})").body, "{}");
  const auto no_frame = backend.Get(prefix + "unknown/frame");
  EXPECT_EQ(no_frame.status, 404);
  EXPECT_TRUE(no_frame.body.empty());
  EXPECT_EQ(backend.Send("DELETE", prefix + "sessions").body, R"({"ok":false,"msg":"Session not found"})");

  // After the stop the session's address is gone.
  EXPECT_EQ(backend.Send("DELETE", prefix + id).body, R"({"ok":true})");
  EXPECT_EQ(backend.PlayerGet(local).status, 404);
  EXPECT_EQ(backend.Send("DELETE", prefix + id).body, R"({"ok":false,"msg":"Session not found"})");
  EXPECT_EQ(backend.Get(prefix + "sessions").body, "{}");
}

TEST(PlaybackSessionRoutes, BindingFailuresAndRefusals) {
  PlaybackBackend backend;
  const auto server = backend.AddXtreamAccount(1);
  struct Case {
    std::string method, target;
    std::optional<std::string> body;
    int status;
    std::string reply;
  };
  const std::string start = "/api/streams/remux/start/" + std::to_string(server);
  const Case cases[] = {
      {"POST", start + "/movie/1?transcode=1", std::nullopt, 400, ""},
      {"POST", start + "/movie/1?client_hevc=yes", std::nullopt, 400, ""},
      {"POST", start + "/movie/1?offset_ms=abc", std::nullopt, 400, ""},
      {"POST", start + "/Movie/1", std::nullopt, 400, R"({"code":"playback.unsupported_content"})"},
      {"POST", "/api/streams/remux/start/999999/movie/1", std::nullopt, 404, R"({"code":"playback.server_missing"})"},
      {"POST", "/api/streams/remux/start/x/movie/1", std::nullopt, 404, ""},
      {"POST", "/api/streams/prepare", std::nullopt, 422, R"({"code":"playback.prepare_details_missing"})"},
      {"POST", "/api/streams/prepare", "null", 422, R"({"code":"playback.prepare_details_missing"})"},
      {"POST", "/api/streams/prepare", R"({"server_id":1,"content_type":"live","content_id":5})", 200,
       R"({"ok":true,"skipped":true,"prepared":false})"},
      {"GET", "/api/streams/remux/x?position_ms=abc", std::nullopt, 400, ""},
      {"POST", "/api/streams/remux/x/pause", "{}", 400, R"({"code":"playback.pause_state_missing"})"},
      {"GET", "/api/streams/live/12/rewind", std::nullopt, 200,
       R"({"enabled":true,"window_ms":0,"oldest_ms":0,"limit_ms":300000,"max_bytes":1073741824,"bytes":0,"session_id":null})"},
      {"GET", "/api/streams/live/12/rewind?server_id=abc", std::nullopt, 400, ""},
      {"GET", "/api/streams/live/abc/rewind", std::nullopt, 404, ""},
  };
  for (const auto& c : cases) {
    const auto result = backend.Send(c.method, c.target, c.body);
    EXPECT_EQ(result.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(result.body, c.reply) << c.method << " " << c.target;
  }
  const auto prepare_text = backend.Send("POST", "/api/streams/prepare", R"({"server_id":1})", "text/plain");
  EXPECT_EQ(prepare_text.status, 415);
}

}  // namespace
}  // namespace morvanta::api
