// The download queue in the running back end: a download left half done by an earlier process
// is queued again at start-up and finished from its ".part" file with a range request.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/loopback_http_client.h"
#include "support/ranged_body.h"
#include "support/server_process.h"
#include "download_test_support.h"

namespace morvanta::library {
namespace {
namespace fs = std::filesystem;
using testing_support::ReadWhole;
using testing_support::WriteWhole;

TEST(DownloadsBackendTest, AStartWithARunningRowQueuesItAgainAndResumesIt) {
  testing::TempFolder folder;
  testing::FakeProvider provider;
  const auto body = std::make_shared<const std::string>(testing::PseudoRandomBytes(1 << 20));
  provider.Route("/movie/u/p/5.mkv", testing::RangedBody(body, testing::RangeAnswer::kHonour));

  const fs::path data = folder / "data";
  const fs::path downloads = data / "downloads";
  fs::create_directories(downloads);
  {
    data::Database database(data / "rado.db");
    testing_support::PrepareDatabase(database, provider.BaseUrl());
    const fs::path final_path = downloads / "Film [1].mkv";
    database.Execute(
        "INSERT INTO downloads (id, profile_id, server_id, content_type, content_id, title, state, file_path, "
        "size_bytes, total_bytes, created_at) VALUES (1, 1, 1, 'movie', 5, 'Film', 'running', @p0, 1000, @p1, 1)",
        {final_path.string(), static_cast<int64_t>(body->size())});
    WriteWhole(final_path.string() + ".part", body->substr(0, 300'000));
  }

  const int port = testing::FreeLoopbackPort();
  testing::ServerProcess process({data, {"--port", std::to_string(port)}, {{"RADO_DATA_DIR", data.string()}}});
  EXPECT_TRUE(process.WaitForLine("[download] 1 unfinished download(s) queued again").has_value());
  const auto done = process.WaitForLine("[download] 1 completed, ");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, "[download] 1 completed, " + std::to_string(body->size()) + " byte(s)");
  EXPECT_EQ(provider.LastRequest().Header("Range"), "bytes=300000-");
  EXPECT_EQ(testing::Sha256Hex(ReadWhole(downloads / "Film [1].mkv")), testing::Sha256Hex(*body));
  EXPECT_FALSE(fs::exists(downloads / "Film [1].mkv.part"));
  EXPECT_EQ(process.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace morvanta::library
