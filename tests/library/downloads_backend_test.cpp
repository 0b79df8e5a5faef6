// The download queue in the running back end: a download left half done by an earlier process
// is queued again at start-up and finished from its ".part" file with a range request.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "support/loopback_http_client.h"
#include "support/running_backend.h"
#include "support/ranged_body.h"
#include "support/server_process.h"
#include "download_test_support.h"

namespace morvanta::library {
namespace {
namespace fs = std::filesystem;
using testing_support::ReadWhole;
using testing_support::WriteWhole;

// Builds by hand what a killed process leaves behind, a 'running' row and a fragment, and then
// starts a real server on that data folder.
TEST(DownloadsBackendTest, AStartWithARunningRowQueuesItAgainAndResumesIt) {
  testing::TempFolder folder;
  testing::FakeProvider provider;
  const auto body = std::make_shared<const std::string>(testing::PseudoRandomBytes(1 << 20));
  provider.Route("/movie/u/p/5.mkv", testing::RangedBody(body, testing::RangeAnswer::kHonour));

  const fs::path data = folder / "data";
  const fs::path downloads = data / "downloads";
  fs::create_directories(downloads);
  {
    // The inner block closes this connection before the server process opens the same database.
    data::Database database(data / "rado.db");
    testing_support::PrepareDatabase(database, provider.BaseUrl());
    const fs::path final_path = downloads / "Film [1].mkv";
    // The stored size of 1000 disagrees on purpose with the 300000 bytes written below. The Range
    // header checked later shows that the resume point comes from the file's length, not from the
    // row.
    database.Execute(
        "INSERT INTO downloads (id, profile_id, server_id, content_type, content_id, title, state, file_path, "
        "size_bytes, total_bytes, created_at) VALUES (1, 1, 1, 'movie', 5, 'Film', 'running', @p0, 1000, @p1, 1)",
        {final_path.string(), static_cast<int64_t>(body->size())});
    WriteWhole(final_path.string() + ".part", body->substr(0, 300'000));
  }

  const int port = testing::FreeLoopbackPort();
  testing::ServerProcess process({data, {"--port", std::to_string(port)}, {{"RADO_DATA_DIR", data.string()}}});
  EXPECT_TRUE(process.WaitForLine("[download] 1 unfinished download(s) queued again").has_value());
  // Waits on the start of the line only, so that a wrong byte count fails in the comparison below
  // with both texts shown instead of as a timeout.
  const auto done = process.WaitForLine("[download] 1 completed, ");
  ASSERT_TRUE(done.has_value());
  // The count is the size of the whole film, 1048576, and not just the 748576 bytes fetched in
  // this run.
  EXPECT_EQ(*done, "[download] 1 completed, " + std::to_string(body->size()) + " byte(s)");
  // The fragment holds offsets 0 to 299999, so the first missing byte is at offset 300000.
  EXPECT_EQ(provider.LastRequest().Header("Range"), "bytes=300000-");
  // Comparing hashes covers the join between old and new bytes and keeps a failure message short,
  // where the bodies themselves would print a megabyte.
  EXPECT_EQ(testing::Sha256Hex(ReadWhole(downloads / "Film [1].mkv")), testing::Sha256Hex(*body));
  EXPECT_FALSE(fs::exists(downloads / "Film [1].mkv.part"));
  EXPECT_EQ(process.Stop(SIGTERM), 0);
}

// A downloads folder written with a final separator or "." segments is the same folder: films
// land in it, whether the environment pins it or the user chose it in the settings.
TEST(DownloadsBackendTest, AFolderWrittenWithAFinalSlashTakesDownloadsAsWithout) {
  struct Case {
    const char* name;
    bool pinned;             // RADO_DOWNLOADS_DIR, else the "downloads_dir" setting
    const char* written_as;  // appended to the folder's path
  };
  // The dot segment is the strictest case, because joining a file name to it keeps the "." as a
  // path element unless the folder is normalised first.
  const Case cases[] = {{"chosen with a final slash", false, "/"},
                        {"chosen with a dot segment", false, "/./"},
                        {"pinned with a final slash", true, "/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder folder;
    const fs::path films = folder / "Films";
    const std::string written = films.string() + c.written_as;
    testing::FakeProvider provider;
    const auto body = std::make_shared<const std::string>(testing::PseudoRandomBytes(1 << 18));
    provider.Route("/movie/u/p/5.mkv", testing::RangedBody(body, testing::RangeAnswer::kHonour));
    std::map<std::string, std::string> environment;
    // Left unset for the chosen cases, so that the folder can only come from the settings request
    // below.
    if (c.pinned) environment["RADO_DOWNLOADS_DIR"] = written;
    testing::RunningBackend backend(
        [&](const fs::path& data_dir) {
          data::Database database(data_dir / "rado.db");
          testing_support::PrepareDatabase(database, provider.BaseUrl());
          // The request further down sends no title or extension. The film's row supplies "mkv",
          // which matches the one route the provider serves.
          database.Execute("INSERT INTO movies (stream_id, server_id, name, container_extension) VALUES (5, 1, 'Film', 'mkv')");
        },
        environment);
    if (!c.pinned) {
      // The setting has to be in place before the download is requested, or the film could land in
      // the default folder.
      const auto chosen = backend.Send("PUT", "/api/settings", nlohmann::json{{"downloads_dir", written}}.dump());
      ASSERT_EQ(chosen.status, 200) << chosen.body;
    }
    const auto queued = backend.Post("/api/downloads", R"({"profile_id": 1, "server_id": 1, "content_type": "movie",
                                                           "content_id": 5})");
    ASSERT_EQ(queued.status, 200) << queued.body;
    // The row and the file are read only after this line appears, since the transfer runs in the
    // other process.
    ASSERT_TRUE(backend.process().WaitForLine("[download] 1 completed, ", std::chrono::seconds(60)));
    data::Database database(backend.DatabasePath());
    const auto row = database.QuerySingle("SELECT state, file_path FROM downloads WHERE id = 1");
    EXPECT_EQ(row->at("state"), "completed");
    const fs::path file = row->at("file_path").get<std::string>();
    // Paths compare element by element. A stored "Films/./x.mkv" has the parent "Films/.", which
    // differs from "Films", so this passes only if the folder was normalised.
    EXPECT_EQ(file.parent_path(), films);
    EXPECT_EQ(ReadWhole(file), *body);
  }
}

}  // namespace
}  // namespace morvanta::library
