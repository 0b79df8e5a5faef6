// The download routes against the running back end: a film queued through the API downloads from
// the fake provider and completes; its file and its offline link serve the exact bytes with byte
// ranges and conditionals; links are checked before any row is read; play answers a direct link
// for a browser-playable MP4 and a playback session that ffprobe reads otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "catalogue_backend.h"
#include "data/database.h"
#include "fake_provider.h"
#include "hls_checks.h"
#include "media_fixtures.h"
#include "media_tool.h"
#include "parental/parental_store.h"
#include "running_backend.h"

namespace morvanta {
namespace {

using nlohmann::json;
using testing::ErrorCode;
using testing::HttpResult;
using testing::RunningBackend;

// Two seconds of noisy H.264 and AAC in MP4: a file the player takes as it is, large enough
// that the queue does not take it for an error page.
std::filesystem::path PlayableFilm() {
  // The noise keeps the picture hard to compress. At 2 Mbit/s, two seconds come to roughly 500000
  // bytes, far above the 65536 that the download test asks for.
  return testing::MediaFixtures::Make(
      "download_film", ".mp4",
      {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=2,noise=alls=60:allf=t", "-f", "lavfi", "-i",
       "sine=frequency=440:duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "2M", "-c:a", "aac",
       "-shortest", "{out}"});
}

// The target of a local address "http://127.0.0.1:<port>/...".
std::string TargetOf(const std::string& address, int port) {
  // Searching with rfind from position 0 tests for a prefix. A mismatch is reported but doesn't
  // stop the function, and substr throws if the address is shorter than the origin.
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(address.rfind(origin, 0), 0u) << address;
  return address.substr(origin.size());
}

class DownloadRoutes : public ::testing::Test {
 protected:
  // db_ opens the back end's own database file, so it must be declared after backend_. The tests
  // use it to place rows without going through the routes.
  DownloadRoutes() : db_(backend_.DatabasePath()) {
    // OR IGNORE keeps a profile 1 that the back end may already have created.
    db_.Execute("INSERT OR IGNORE INTO profiles(id, name) VALUES(1, 'Dod')");
    // The fixed id and the credentials u and p determine the address the queue fetches,
    // /movie/u/p/5.mp4 for film 5.
    db_.Execute("INSERT INTO servers(id, name, server_url, username, password) VALUES(3, 'p', @p0, 'u', 'p')",
                {provider_.BaseUrl()});
    // The categories differ so that a lock on 7 covers film 5 and leaves film 6 open.
    db_.Execute(
        "INSERT INTO movies(stream_id, server_id, category_id, name, container_extension) VALUES"
        "(5, 3, '7', 'Film', 'mp4'), (6, 3, '8', 'Other', 'mkv')");
  }

  // Sends just the target and the headers given, as an outside player would, and bypasses the
  // request helpers of backend_.
  HttpResult Player(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return testing::SendHttp(backend_.port(), {.target = target, .headers = std::move(headers)});
  }

  // A completed download of `file`, placed as the queue would have left it.
  std::int64_t CompletedRow(const std::filesystem::path& file, std::int64_t content_id, std::string state = "completed",
                            std::string message = "") {
    // RETURNING hands back the new id from the same statement. The odd duration of 4321 makes it
    // visible later that a reply took its duration from the row.
    const auto row = db_.QuerySingle(
        "INSERT INTO downloads(profile_id, server_id, content_type, content_id, title, state, file_path, message, "
        "size_bytes, total_bytes, duration_ms, created_at) VALUES(1, 3, 'movie', @p0, 't', @p1, @p2, @p3, 0, 0, 4321, 1) "
        "RETURNING id",
        {content_id, state, file.string(), message});
    return (*row)["id"].get<std::int64_t>();
  }

  testing::FakeProvider provider_;
  RunningBackend backend_;
  data::Database db_;
};

// Follows one film through its whole life: queued, downloaded, served by the file route and by its
// link, then deleted. The later steps depend on the id, link and date gathered by the earlier
// ones.
TEST_F(DownloadRoutes, AQueuedFilmDownloadsAndIsServedWithRangesAndByItsOfflineLink) {
  const auto film = PlayableFilm();
  const std::string bytes = testing::ReadFileText(film);
  ASSERT_GT(bytes.size(), 65'536u);
  // The handler captures the path by value, so it holds its own copy whenever the provider calls
  // it.
  provider_.Route("/movie/u/p/5.mp4", [film](const testing::FakeRequest&) {
    testing::FakeReply reply;
    reply.content_type = "video/mp4";
    reply.file = film;
    return reply;
  });

  // Ids are read loosely: the text "1" counts as 1, and 3.9 is cut to 3, as the server_id of the
  // row shows. The title isn't sent; it comes from the movies table.
  auto started = backend_.Post("/api/downloads", R"({"profile_id": "1", "server_id": 3.9, "content_type": "movie",
                                                     "content_id": 5})");
  ASSERT_EQ(started.status, 200) << started.body;
  const auto row = json::parse(started.body);
  EXPECT_EQ(row["state"], "waiting");  // as it stood before the pump
  EXPECT_EQ(row["title"], "Film");
  EXPECT_EQ(row["server_id"], 3);
  const std::int64_t id = row["id"].get<std::int64_t>();
  const std::string base = "/api/downloads/" + std::to_string(id);

  // The same film again answers the same row.
  auto again = backend_.Post("/api/downloads", R"({"profile_id": 1, "server_id": 3, "content_type": "movie",
                                                   "content_id": 5})");
  EXPECT_EQ(json::parse(again.body)["id"], id);

  json listed;
  // Waits up to 300 * 100 ms, about 30 seconds. The loop leaves on any state besides waiting and
  // running, so a failed download is reported at once by the check on "completed".
  for (int i = 0; i < 300; ++i) {
    // The number in this path is the profile's id, whereas in the paths built from base it is the
    // download's.
    listed = json::parse(backend_.Get("/api/downloads/1").body);
    if (listed.size() == 1 && listed[0]["state"] != "waiting" && listed[0]["state"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_EQ(listed[0]["state"], "completed") << listed.dump();
  EXPECT_EQ(listed[0]["percent"], 100);

  // The file route: the whole file, one range, an unsatisfiable range, conditionals.
  auto whole = backend_.Get(base + "/file?e=1&t=x");  // the file route ignores "e" and "t"
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);
  EXPECT_EQ(whole.Header("Content-Type"), "video/mp4");
  EXPECT_EQ(whole.Header("Accept-Ranges"), "bytes");
  // Without an ETag the conditional requests below rest on the modification date alone.
  EXPECT_FALSE(whole.Header("ETag").has_value());
  const auto modified = whole.Header("Last-Modified");
  ASSERT_TRUE(modified.has_value());
  const std::string size = std::to_string(bytes.size());
  // Both ends of a range are included, so 10-19 is ten bytes.
  auto part = backend_.Send("GET", base + "/file", std::nullopt, "", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, bytes.substr(10, 10));
  EXPECT_EQ(part.Header("Content-Range"), "bytes 10-19/" + size);
  // Positions count from 0, so a range starting at the file's size begins one past the last byte
  // and can't be satisfied.
  auto beyond = backend_.Send("GET", base + "/file", std::nullopt, "", {{"Range", "bytes=" + size + "-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.Header("Content-Range"), "bytes */" + size);
  // A request for several ranges is answered with the whole file and 200, not with a multipart
  // reply.
  auto several = backend_.Send("GET", base + "/file", std::nullopt, "", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(several.status, 200);
  EXPECT_EQ(several.body, bytes);
  auto unchanged = backend_.Send("GET", base + "/file", std::nullopt, "", {{"If-Modified-Since", *modified}});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_TRUE(unchanged.body.empty());
  // The If-Range date isn't the file's, so the range is dropped and the whole file is sent; a
  // client resuming an old copy would otherwise join parts of two versions.
  auto stale = backend_.Send("GET", base + "/file", std::nullopt, "",
                             {{"Range", "bytes=0-3"}, {"If-Range", "Thu, 01 Jan 1998 00:00:00 GMT"}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, bytes);
  // The file has changed since 1998, so the precondition fails and no content is sent.
  auto changed = backend_.Send("GET", base + "/file", std::nullopt, "",
                               {{"If-Unmodified-Since", "Thu, 01 Jan 1998 00:00:00 GMT"}});
  EXPECT_EQ(changed.status, 412);

  // Play: H.264 and AAC in MP4 go direct, through an offline link that needs no token.
  auto play = backend_.Post(base + "/play");
  ASSERT_EQ(play.status, 200) << play.body;
  const auto direct = json::parse(play.body);
  EXPECT_EQ(direct["direct"], true);
  // A direct answer opens no session; hls_url then carries the link to the file itself instead of
  // a playlist.
  EXPECT_TRUE(direct["session_id"].is_null());
  EXPECT_GT(direct["duration_ms"].get<std::int64_t>(), 0);
  const std::string link = TargetOf(direct["hls_url"].get<std::string>(), backend_.port());
  EXPECT_EQ(link.rfind("/api/offline/" + std::to_string(id) + "?e=", 0), 0u) << link;
  auto offline = Player(link);
  EXPECT_EQ(offline.status, 200);
  EXPECT_EQ(offline.body, bytes);
  // A range without a start counts from the end: the last four bytes.
  auto offline_part = Player(link, {{"Range", "bytes=-4"}});
  EXPECT_EQ(offline_part.status, 206);
  EXPECT_EQ(offline_part.body, bytes.substr(bytes.size() - 4));

  // The offline link as curl sees it: one range, an unsatisfiable one, an unchanged file.
  const std::filesystem::path fetched = backend_.DataDir() / "curl.out";
  // The body goes to a file, so the output is just the status code. curl exits with 0 on a 416 as
  // well, since it isn't told to fail on HTTP errors, and --noproxy keeps proxy settings from
  // diverting the loopback request.
  const auto curl = [&](std::vector<std::string> options) {
    std::vector<std::string> command{"curl", "-s", "--noproxy", "*", "-o", fetched.string(), "-w", "%{http_code}"};
    command.insert(command.end(), options.begin(), options.end());
    command.push_back("http://127.0.0.1:" + std::to_string(backend_.port()) + link);
    const auto result = testing::MediaTool::Run(command);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.output;
  };
  EXPECT_EQ(curl({"-r", "10-19"}), "206");
  EXPECT_EQ(testing::ReadFileText(fetched), bytes.substr(10, 10));
  EXPECT_EQ(curl({"-r", size + "-"}), "416");
  // With a date, -z sends If-Modified-Since, so this is the curl form of the 304 check above.
  EXPECT_EQ(curl({"-z", *modified}), "304");
  EXPECT_EQ(curl({}), "200");
  EXPECT_EQ(testing::ReadFileText(fetched), bytes);

  // A link names its download: it opens no other one.
  const std::int64_t other = CompletedRow(film, 99);
  const std::string query = link.substr(link.find('?'));
  EXPECT_EQ(ErrorCode(Player("/api/offline/" + std::to_string(other) + query)), "download.link_expired");
  // Tampered, expired and missing signatures are refused before the row is read, even for an id
  // that names nothing.
  std::string tampered = link;
  // Swapping in '1' for '0', or '0' for anything else, guarantees that the last character really
  // changes.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  // The second target puts the genuine 64-character signature next to a different e, so e is
  // covered by the signature or refused as past. The last two have no query, and 424242 has no
  // row, yet the key is the same.
  for (const std::string& target : {tampered, "/api/offline/" + std::to_string(id) + "?e=1&t=" + link.substr(link.size() - 64),
                                    "/api/offline/" + std::to_string(id), std::string("/api/offline/424242")}) {
    auto refused = Player(target);
    EXPECT_EQ(refused.status, 403) << target;
    EXPECT_EQ(ErrorCode(refused), "download.link_expired") << target;
  }

  // Pausing a completed download is refused; removing it removes its file and every link.
  EXPECT_EQ(ErrorCode(backend_.Post(base + "/pause")), "download.not_pausable");
  EXPECT_EQ(ErrorCode(backend_.Post(base + "/resume")), "download.not_resumable");
  // The path is taken from the earlier listing because the row is gone after the delete.
  const auto stored = listed[0]["file_path"].get<std::string>();
  EXPECT_EQ(backend_.Send("DELETE", base).body, R"({"ok":true})");
  EXPECT_FALSE(std::filesystem::exists(stored));
  // Deleting again is no error; the empty object tells it apart from the first delete.
  EXPECT_EQ(backend_.Send("DELETE", base).body, "{}");
  // The link still carries a valid signature, so this time the row is looked up and the answer is
  // that it is unknown, not that the link expired.
  EXPECT_EQ(ErrorCode(Player(link)), "download.unknown");
}

TEST_F(DownloadRoutes, AFileThePlayerCannotTakeIsPlayedThroughASession) {
  // The film is in Matroska, which leads to a session instead of a direct link.
  const std::int64_t id = CompletedRow(testing::MediaFixtures::H264AacSubripMkv(), 6);
  auto play = backend_.Post("/api/downloads/" + std::to_string(id) + "/play?offset_ms=-5");
  ASSERT_EQ(play.status, 200) << play.body;
  const auto session = json::parse(play.body);
  EXPECT_FALSE(session.contains("direct"));
  // This is the value stored by CompletedRow, not the length of the fixture file. The negative
  // offset is likewise handed back as it was sent.
  EXPECT_EQ(session["duration_ms"], 4321);
  EXPECT_EQ(session["offset_ms"], -5);
  const std::string address = session["hls_url"].get<std::string>();
  EXPECT_EQ(address, "http://127.0.0.1:" + std::to_string(backend_.port()) + "/hls/" +
                         session["session_id"].get<std::string>() + "/stream.m3u8");
  // ffprobe opens the address as a player would, so exit code 0 and a video stream show that the
  // session delivers media and not just a playlist.
  const auto probed = testing::MediaTool::Run(
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", address});
  EXPECT_EQ(probed.exit_code, 0) << probed.output;
  EXPECT_NE(probed.output.find("video"), std::string::npos) << probed.output;

  // Tracks of the stored file.
  auto tracks = json::parse(backend_.Get("/api/downloads/" + std::to_string(id) + "/tracks").body);
  EXPECT_EQ(tracks["audio_tracks"].size(), 2u);
  EXPECT_EQ(tracks["subtitle_tracks"][0]["language"], "fre");
}

TEST_F(DownloadRoutes, RefusalsAnswerTheirKeys) {
  const auto film = testing::MediaFixtures::MovTextMp4();
  // The message of a failed row is itself a key, and play and file answer with it and 409.
  const std::int64_t failed = CompletedRow(film, 20, "failed", "download.disk_full");
  const std::int64_t paused = CompletedRow(film, 21, "paused");
  // The row says completed but no such file is on disk, which separates file_missing from an
  // unknown download.
  const std::int64_t gone = CompletedRow(backend_.DataDir() / "nothing.mp4", 22);
  // The cases for a new download follow the order of the checks: body, content type, profile,
  // server, item. A profile_id of 1.7 is cut to 1, which exists, so the refusal moves on to the
  // missing server; "NaN" and 1e300 end as a missing profile. The episode case names id 5, which
  // exists as a film and not as an episode.
  struct Case {
    std::string method, target;
    std::optional<std::string> body;
    int status;
    std::string code;
  } cases[] = {
      {"POST", "/api/downloads", std::nullopt, 400, "download.nothing_named"},
      {"POST", "/api/downloads", "null", 400, "download.nothing_named"},
      {"POST", "/api/downloads", "{}", 400, "download.nothing_named"},
      {"POST", "/api/downloads", R"({"profile_id": 1})", 400, "download.unsupported_content"},
      {"POST", "/api/downloads", R"({"content_type": "Movie"})", 400, "download.unsupported_content"},
      {"POST", "/api/downloads", R"({"content_type": "movie"})", 404, "download.profile_missing"},
      {"POST", "/api/downloads", R"({"content_type": "movie", "profile_id": "NaN"})", 404, "download.profile_missing"},
      {"POST", "/api/downloads", R"({"content_type": "movie", "profile_id": 1e300})", 404, "download.profile_missing"},
      {"POST", "/api/downloads", R"({"content_type": "movie", "profile_id": 1.7})", 404, "download.server_missing"},
      {"POST", "/api/downloads", R"({"content_type": "episode", "profile_id": 1, "server_id": 3, "content_id": 5})",
       404, "download.item_missing"},
      {"POST", "/api/downloads/" + std::to_string(failed) + "/play", std::nullopt, 409, "download.disk_full"},
      {"GET", "/api/downloads/" + std::to_string(failed) + "/file", std::nullopt, 409, "download.disk_full"},
      {"GET", "/api/downloads/" + std::to_string(paused) + "/file", std::nullopt, 409, "download.still_downloading"},
      {"GET", "/api/downloads/" + std::to_string(gone) + "/file", std::nullopt, 404, "download.file_missing"},
      {"GET", "/api/downloads/" + std::to_string(gone) + "/tracks", std::nullopt, 404, "download.file_missing"},
      {"GET", "/api/downloads/777/file", std::nullopt, 404, "download.unknown"},
      {"POST", "/api/downloads/777/play", std::nullopt, 404, "download.unknown"},
      {"POST", "/api/downloads/777/pause", std::nullopt, 409, "download.not_pausable"},
      {"POST", "/api/downloads/777/resume", std::nullopt, 409, "download.not_resumable"},
  };
  for (const auto& c : cases) {
    auto reply = backend_.Send(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << c.body.value_or("");
    EXPECT_EQ(ErrorCode(reply), c.code) << c.target << " " << c.body.value_or("");
  }
  // The flag doesn't take 1 as a value, so the request is refused as malformed.
  EXPECT_EQ(backend_.Post("/api/downloads/1/play?client_hevc=1").status, 400);
  // 42 is read as a profile without downloads, which gives an empty list and not an error.
  EXPECT_EQ(backend_.Get("/api/downloads/42").body, "[]");
  EXPECT_EQ(backend_.Get("/api/downloads/state").body, R"({"held":false})");
  // The three rows are the failed, paused and gone ones placed at the top.
  EXPECT_EQ(db_.QuerySingle("SELECT COUNT(*) AS n FROM downloads")->at("n"), 3);  // refusals wrote nothing

  // A child's locked category: the start, the file and play are refused, also for a row whose
  // ids name nothing.
  const auto child = (*db_.QuerySingle("INSERT INTO profiles(name, kind) VALUES('Kid', 'child') RETURNING id"))["id"];
  // Server 3 and category 7 are those of film 5, so the lock covers it.
  db_.Execute("INSERT INTO profile_locked_categories VALUES(@p0, 3, 'vod', '7')", {child.get<std::int64_t>()});
  // The lock follows the active profile: the rows and the request below name profile 1 and are
  // still refused. The cases above need no lock in force, so this has to come after them.
  parental::ParentalStore::SetActiveProfile(db_, child.get<std::int64_t>());
  const std::int64_t locked = CompletedRow(film, 5);
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/downloads/" + std::to_string(locked) + "/file"},
           {"POST", "/api/downloads/" + std::to_string(locked) + "/play"}}) {
    auto reply = backend_.Send(method, target);
    EXPECT_EQ(reply.status, 403) << target;
    EXPECT_EQ(ErrorCode(reply), "parental.locked") << target;
  }
  auto start = backend_.Post("/api/downloads", R"({"profile_id": 1, "server_id": 3, "content_type": "movie",
                                                   "content_id": 5})");
  EXPECT_EQ(ErrorCode(start), "parental.locked");
  // Content id 0 matches no film, so there is no category to be locked and the file is served
  // while the child is still active.
  auto unlocked = backend_.Get("/api/downloads/" + std::to_string(CompletedRow(film, 0)) + "/file");
  EXPECT_EQ(unlocked.status, 200);
}

}  // namespace
}  // namespace morvanta
