// POST /api/sources/reset against the running back end: a seeded installation with an account,
// its catalogue, two profiles with their history, a finished and a running recording, a schedule,
// cached images and settings is brought back to one profile "Dod", keeping settings and schedules.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <filesystem>
#include <fstream>
#include <string>

#include "data/database.h"
#include "support/fake_provider.h"
#include "support/ranged_body.h"
#include "data/migrations.h"
#include "data/schema.h"
#include "library/image_cache.h"
#include "support/paced_stream_server.h"
#include "support/running_backend.h"
#include "support/temp_folder.h"

namespace morvanta::api {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Whole seconds since the Unix epoch, the unit in which the seeds below write their times.
int64_t Now() {
  return std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The table name is joined into the SQL because a name cannot be a bound parameter, so pass only
// fixed names from the tests.
int64_t Count(const data::Database& db, const std::string& table) {
  return db.QuerySingle("SELECT count(*) AS n FROM " + table)->at("n").get<int64_t>();
}

// Missing parent folders are made first, as an ofstream does not create them. The 100 bytes are
// filler: the tests only ask whether the file exists.
void WriteFile(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(100, 'x');
}

// Keys a reset removes, and keys that only look like them (LIKE would take "_" as any character
// and ignore letter case).
const std::vector<std::string> kTransientKeys = {"sync_progress_1", "stream_url_1_7", "epg_url_1", "epg_short_1_7",
                                                 "sync_raw_1_live", "search_index_1", "active_profile_id"};
// As a LIKE pattern, "epg_url_%" would also take "epgXurl_1" and "EPG_URL_1". The two keys around
// "active_profile_id" have one letter more at the end or the start, so they catch a match on only
// part of the key.
const std::vector<std::string> kKeptKeys = {"epgXurl_1", "EPG_URL_1", "Sync_Progress_1", "stream-url_1",
                                            "Search_Index_1", "active_profile_idx", "xactive_profile_id", "language"};

// Seed prepares the data folder through its own connection before the back end serves it. The test
// then drives the routes over HTTP and checks the outcome through a second connection, on disk and
// in the log.
class ResetRoute : public ::testing::Test {
 protected:
  ResetRoute()
      : channel_(testing::PacedStreamServer::TwelveSecondsOfTs(), seconds(30)),
        backend_([this](const fs::path& data_dir) { Seed(data_dir); },
                 {{"RADO_RECORDINGS_DIR", (folder_ / "recordings").string()}}) {}

  void Seed(const fs::path& data_dir) {
    // The same folder is handed to the back end as RADO_RECORDINGS_DIR, so the seeded recording
    // and the live capture both belong to this test's temporary folder.
    fs::create_directories(folder_ / "recordings");
    data::Database db(data_dir / "rado.db");
    data::Schema::Apply(db);
    data::Migrations::Apply(db, nullptr);
    const int64_t now = Now();
    // The account's address is the paced stream server, which stands in for the provider when the
    // due schedule captures channel 7.
    db.Execute("INSERT INTO servers (id, name, server_url, username, password) VALUES (1, 'p', ?, 'u', 'p')",
               {channel_.Url("")});
    db.Execute("INSERT INTO categories (cat_id, server_id, type, name) VALUES ('3', 1, 'live', 'News')");
    db.Execute("INSERT INTO channels (stream_id, server_id, name, category_id) VALUES (7, 1, 'Seven', '3')");
    db.Execute("INSERT INTO movies (stream_id, server_id, name) VALUES (70, 1, 'Film')");
    db.Execute("INSERT INTO series (series_id, server_id, name) VALUES (80, 1, 'Show')");
    db.Execute("INSERT INTO episodes (ep_id, series_id, server_id, season_num, episode_num) VALUES (81, 80, 1, 1, 1)");
    db.Execute("INSERT INTO epg_programmes (channel_id, start_time, end_time, title) VALUES ('seven', ?, ?, 'News')",
               {now, now + 600});
    db.Execute("INSERT INTO content_categories (content_type, content_id, server_id, cat_id) VALUES ('live', 7, 1, '3')");
    db.Execute("INSERT INTO sync_state (server_id, sync_key) VALUES (1, 'live')");
    db.Execute("INSERT INTO fts_content (content_id, content_type, server_id, name) VALUES (70, 'movie', 1, 'Film')");
    db.Execute("INSERT INTO profiles (name, kind) VALUES ('Parent', 'adult')");
    db.Execute("INSERT INTO profiles (name, kind) VALUES ('Kid', 'child')");
    // Kid was inserted last and so has the highest id. The history, watchlist, favourite, lock and
    // download below all hang on this profile.
    kid_ = db.QuerySingle("SELECT max(id) AS id FROM profiles")->at("id").get<int64_t>();
    db.Execute("INSERT INTO watch_history (profile_id, content_type, content_id, server_id) VALUES (?, 'movie', 70, 1)",
               {kid_});
    db.Execute("INSERT INTO profile_watchlist (profile_id, content_type, content_id, server_id) VALUES (?, 'vod', 70, 1)",
               {kid_});
    db.Execute("INSERT INTO profile_channels (profile_id, server_id, stream_id, is_favourite) VALUES (?, 1, 7, 1)",
               {kid_});
    db.Execute("INSERT INTO profile_locked_categories (profile_id, server_id, type, cat_id) VALUES (?, 1, 'live', '3')",
               {kid_});
    // The film lies outside the recordings folder, and the test expects it to outlive the reset
    // although its downloads row goes.
    downloaded_ = folder_ / "downloads" / "Film.mp4";
    WriteFile(downloaded_);
    db.Execute("INSERT INTO downloads (profile_id, server_id, content_type, content_id, state, file_path, created_at) "
               "VALUES (?, 1, 'movie', 70, 'completed', ?, ?)",
               {kid_, downloaded_.string(), now});
    finished_ = folder_ / "recordings" / "earlier.mkv";
    WriteFile(finished_);
    db.Execute("INSERT INTO recordings (server_id, content_type, content_id, title, state, file_path, started_at, "
               "ended_at) VALUES (1, 'live', 7, 'earlier', 'completed', ?, ?, ?)",
               {finished_.string(), now - 600, now - 300});
    // Due at once: the schedule sweep starts a capture when the back end starts.
    db.Execute("INSERT INTO recording_schedules (server_id, content_type, content_id, title, starts_at, ends_at, "
               "created_at) VALUES (1, 'live', 7, 'Seven at night', ?, ?, ?)",
               {now - 10, now + 600, now});
    for (const auto& key : kTransientKeys) db.Execute("INSERT INTO config (key, value) VALUES (?, '1')", {key});
    // OR REPLACE covers a key that the schema or migrations may have set already, so each kept key
    // surely starts with the value 'kept'.
    for (const auto& key : kKeptKeys) db.Execute("INSERT OR REPLACE INTO config (key, value) VALUES (?, 'kept')", {key});
    // Must come after the loop over the transient keys, which set this one to '1'. It makes Kid
    // the active profile, which the refused first reset depends on.
    db.Execute("UPDATE config SET value = ? WHERE key = 'active_profile_id'", {std::to_string(kid_)});
    // The path comes from ImageCache's own Key and PathFor, so the file lies where the cache
    // itself would look for that picture.
    image_ = morvanta::library::ImageCache::PathFor(data_dir / "image-cache",
                                          morvanta::library::ImageCache::Key("http://images.example/poster.jpg"), ".jpg");
    WriteFile(image_);
  }

  // The order of these members matters. backend_ comes last because its seed callback uses folder_
  // and channel_ and fills kid_ and the paths; were those declared after it, their own
  // initialisation would come later and wipe the values. It is also destroyed first, while the
  // folder and the stream server still exist.
  testing::TempFolder folder_;
  testing::PacedStreamServer channel_;
  int64_t kid_ = 0;
  fs::path downloaded_, finished_, image_;
  testing::RunningBackend backend_;
};

TEST_F(ResetRoute, LeavesOneProfileAndKeepsSettingsAndSchedules) {
  // Without this wait the row in state 'recording' might not exist yet, and the test would reset
  // an installation with no running capture.
  ASSERT_TRUE(backend_.process().WaitForLine("[schedule] 1 started recording", seconds(40)));
  data::Database db(backend_.DatabasePath());
  const auto running = db.QuerySingle("SELECT file_path FROM recordings WHERE state = 'recording'");
  ASSERT_TRUE(running.has_value());
  // The path is kept now because the reset empties the recordings table, and the file is looked
  // for afterwards.
  const fs::path capture = running->at("file_path").get<std::string>();

  // A child profile may not reset while an adult exists; nothing is touched.
  auto refused = backend_.Post("/api/sources/reset");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"code":"parental.child_cannot_administer"})");
  EXPECT_EQ(Count(db, "servers"), 1);
  // The two are the seeded 'earlier' and the capture the schedule started.
  EXPECT_EQ(Count(db, "recordings"), 2);

  const int64_t adult = db.QuerySingle("SELECT id FROM profiles WHERE name = 'Parent'")->at("id").get<int64_t>();
  // The active profile is switched straight in the database while the back end runs. The next
  // reset is accepted, so the route goes by the stored value and not by one read at start.
  db.Execute("UPDATE config SET value = ? WHERE key = 'active_profile_id'", {std::to_string(adult)});
  // The highest id before the reset. The new profile must get a greater one, so that nothing still
  // holding an old profile id can be taken for the new profile's.
  const int64_t last_profile = db.QuerySingle("SELECT max(id) AS id FROM profiles")->at("id").get<int64_t>();
  auto reset = backend_.Post("/api/sources/reset");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.body, R"({"reset":true})");
  // The one image is the seeded poster; the two recordings are the finished file and the capture
  // that was still running.
  EXPECT_TRUE(backend_.process().WaitForLine(
      "[reset] every subscription cleared, 1 cached image(s) and 2 recording(s) removed", seconds(5)));

  const auto profiles = db.Query("SELECT id, name, kind, pin_hash FROM profiles");
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0]["name"], "Dod");
  EXPECT_GT(profiles[0]["id"].get<int64_t>(), last_profile);
  EXPECT_TRUE(profiles[0]["pin_hash"].is_null());
  // Tables are checked one by one and named on failure, because a leftover row in one of them
  // would still refer to the removed account or profiles.
  for (const char* table :
       {"watch_history", "profile_watchlist", "profile_channels", "profile_locked_categories", "recordings",
        "content_age_ratings", "tmdb_ratings", "epg_programmes", "content_categories", "episodes", "series", "movies",
        "channels", "categories", "sync_state", "fts_content", "servers", "downloads"})
    EXPECT_EQ(Count(db, table), 0) << table;
  for (const auto& key : kTransientKeys)
    EXPECT_FALSE(db.QuerySingle("SELECT 1 FROM config WHERE key = ?", {key})) << key;
  // The value is compared as well as the key, so a setting that was deleted and made again with a
  // default would fail here.
  for (const auto& key : kKeptKeys)
    EXPECT_TRUE(db.QuerySingle("SELECT 1 FROM config WHERE key = ? AND value = 'kept'", {key})) << key;
  EXPECT_EQ(Count(db, "recording_schedules"), 1);

  // The recordings' files and the cached picture are gone; a downloaded film stays on disk.
  EXPECT_FALSE(fs::exists(finished_));
  // This file was still being written when the reset came, so the capture has to end as well as
  // its row.
  EXPECT_FALSE(fs::exists(capture));
  EXPECT_FALSE(fs::exists(image_));
  EXPECT_TRUE(fs::exists(downloaded_));
  EXPECT_EQ(backend_.Get("/api/servers").body, "[]");

  // A reset of what is now a fresh installation finds nothing to remove and makes a new "Dod".
  ASSERT_EQ(backend_.Post("/api/sources/reset").status, 200);
  EXPECT_TRUE(backend_.process().WaitForLine(
      "[reset] every subscription cleared, 0 cached image(s) and 0 recording(s) removed", seconds(5)));
  const auto again = db.Query("SELECT id, name FROM profiles");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["name"], "Dod");
  // A different id shows that the second reset replaced the profile and did not merely leave the
  // first "Dod" in place.
  EXPECT_NE(again[0]["id"], profiles[0]["id"]);
}

// An installation with one account (id 1) at `provider`, one profile and film 5 in its catalogue.
void SeedAccount(const fs::path& data_dir, const std::string& provider) {
  data::Database db(data_dir / "rado.db");
  data::Schema::Apply(db);
  data::Migrations::Apply(db, nullptr);
  // OR IGNORE leaves a profile with id 1 as it is if the schema or migrations made one, so the id
  // can be relied on but the name cannot.
  db.Execute("INSERT OR IGNORE INTO profiles (id, name) VALUES (1, 'Ada')");
  db.Execute("INSERT INTO servers (id, name, server_url, username, password) VALUES (1, 'p', ?, 'u', 'p')", {provider});
  // Stream id 5 with extension mkv and the login u/p give the path /movie/u/p/5.mkv, which the
  // download test routes on its provider.
  db.Execute("INSERT INTO movies (stream_id, server_id, name, container_extension) VALUES (5, 1, 'Film', 'mkv')");
}

TEST(ResetAndDownloads, AFilmDownloadedBeforeAResetIsStillOnDiskAfterTheNextStart) {
  testing::FakeProvider provider;
  // 1 << 20 is 1,048,576 bytes. The body is shared with the route's handler and kept here too, so
  // the file's size can be compared with it at the end.
  const auto body = std::make_shared<const std::string>(testing::PseudoRandomBytes(1 << 20));
  provider.Route("/movie/u/p/5.mkv", testing::RangedBody(body, testing::RangeAnswer::kHonour));
  testing::RunningBackend backend([&](const fs::path& data_dir) { SeedAccount(data_dir, provider.BaseUrl()); });
  const auto queued = backend.Post("/api/downloads", R"({"profile_id": 1, "server_id": 1, "content_type": "movie",
                                                         "content_id": 5})");
  ASSERT_EQ(queued.status, 200) << queued.body;
  // The reset must come after the download has finished, or there would be no complete film whose
  // survival could be checked.
  ASSERT_TRUE(backend.process().WaitForLine("[download] 1 completed, ", seconds(60)));
  data::Database db(backend.DatabasePath());
  // Read before the reset, which deletes the row that holds the path.
  const fs::path film = db.QuerySingle("SELECT file_path FROM downloads WHERE id = 1")->at("file_path").get<std::string>();
  ASSERT_TRUE(fs::exists(film));

  ASSERT_EQ(backend.Post("/api/sources/reset").status, 200);
  EXPECT_EQ(Count(db, "downloads"), 0);
  // The next start sweeps the downloads folder: the film is the user's now, and stays.
  backend.Restart(SIGTERM);
  ASSERT_TRUE(fs::exists(film));
  EXPECT_EQ(fs::file_size(film), body->size());
  // The log is searched as well as the disk, so the sweep's removal of some other file would also
  // be noticed.
  for (const auto& line : backend.Lines()) EXPECT_EQ(line.find("[download] removed a file"), std::string::npos) << line;
}

TEST(ResetAndDownloads, AResetFailingInItsLastDatabaseStepLeavesEverythingAsItWas) {
  testing::TempFolder folder;
  const fs::path recording = folder / "recordings" / "earlier.mkv";
  testing::RunningBackend backend(
      [&](const fs::path& data_dir) {
        SeedAccount(data_dir, "http://127.0.0.1:9/");
        data::Database db(data_dir / "rado.db");
        WriteFile(recording);
        db.Execute("INSERT INTO recordings (server_id, content_type, content_id, title, state, file_path, started_at, "
                   "ended_at) VALUES (1, 'live', 7, 'earlier', 'completed', ?, ?, ?)",
                   {recording.string(), Now() - 600, Now() - 300});
        // OR REPLACE is needed here too, as a key such as active_profile_id may already be in the
        // table.
        for (const auto& key : kTransientKeys) db.Execute("INSERT OR REPLACE INTO config (key, value) VALUES (?, '1')", {key});
      },
      {{"RADO_RECORDINGS_DIR", (folder / "recordings").string()}});
  data::Database db(backend.DatabasePath());
  // The default profile cannot be made: the reset's last database step fails.
  db.Execute("CREATE TRIGGER refuse_profiles BEFORE INSERT ON profiles BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto failed = backend.Post("/api/sources/reset");
  EXPECT_EQ(failed.status, 500);
  // Each of these tables held one row before the reset. Finding 1 again shows that the deletions
  // made before the failing insert were rolled back with it.
  for (const char* table : {"servers", "movies", "profiles", "recordings"}) EXPECT_EQ(Count(db, table), 1) << table;
  for (const auto& key : kTransientKeys)
    EXPECT_TRUE(db.QuerySingle("SELECT 1 FROM config WHERE key = ?", {key})) << key;
  // A rollback can restore rows but not a deleted file, so files may only be removed once the
  // database work has succeeded.
  EXPECT_TRUE(fs::exists(recording));

  // With the trigger gone the same request goes through, so the failed attempt left nothing behind
  // that blocks a later one. The log counts 0 images because this seed caches none.
  db.Execute("DROP TRIGGER refuse_profiles");
  ASSERT_EQ(backend.Post("/api/sources/reset").status, 200);
  EXPECT_TRUE(backend.process().WaitForLine("[reset] every subscription cleared, 0 cached image(s) and 1 recording(s) removed",
                                            seconds(5)));
  EXPECT_EQ(Count(db, "servers"), 0);
  EXPECT_FALSE(fs::exists(recording));
  for (const auto& key : kTransientKeys)
    EXPECT_FALSE(db.QuerySingle("SELECT 1 FROM config WHERE key = ?", {key})) << key;
}

}  // namespace
}  // namespace morvanta::api
