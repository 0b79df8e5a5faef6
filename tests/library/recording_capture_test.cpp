// Real captures: the recording manager drives the media engine's recording run against live
// sources served over loopback and leaves Matroska files that ffprobe reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "data/migrations.h"
#include "data/schema.h"
#include "library/recordings.h"
#include "support/captured_lines.h"
#include "support/fake_live_hls.h"
#include "support/media_tool.h"
#include "support/paced_stream_server.h"
#include "support/recording_doubles.h"
#include "support/temp_folder.h"

namespace morvanta::library {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::MediaTool;

double ProbedSeconds(const fs::path& file) {
  const auto result =
      MediaTool::Run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return result.exit_code == 0 ? std::stod(result.output) : 0;
}

std::string StreamKinds(const fs::path& file) {
  const auto result =
      MediaTool::Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", file.string()});
  std::string kinds;
  for (char c : result.output) {
    if (c == '\n') kinds += ',';
    else if (c != '\r') kinds += c;
  }
  while (!kinds.empty() && kinds.back() == ',') kinds.pop_back();
  return kinds;
}

class RecordingCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data::Schema::Apply(db_);
    data::Migrations::Apply(db_, nullptr);
  }
  static RecordingRequest Live(std::vector<std::string> urls) {
    return {std::move(urls), 1, "live", 7, "Channel Seven", "recording", 0};
  }
  // Records `url` for about `length` of real time, stops, and checks the row and the file.
  void RecordAndStop(const std::string& url, seconds length) {
    const auto began = std::chrono::steady_clock::now();
    const RecordingStarted started = recordings_.Start(Live({url}), {});
    ASSERT_TRUE(started.row) << started.error.value_or("");
    const int64_t id = (*started.row)["id"];
    std::this_thread::sleep_until(began + length);
    ASSERT_TRUE(recordings_.Stop(id, {}));
    const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    const data::Json row = *db_.QuerySingle("SELECT * FROM recordings WHERE id=?", {id});
    EXPECT_EQ(row["state"], "completed");
    const fs::path file = row["file_path"].get<std::string>();
    EXPECT_EQ(row["size_bytes"], static_cast<int64_t>(fs::file_size(file)));
    EXPECT_GT(row["size_bytes"].get<int64_t>(), 0);
    EXPECT_GE(row["duration_ms"].get<int64_t>(), 1000 * (length.count() - 1));
    EXPECT_LE(row["duration_ms"].get<int64_t>(), 1000 * (length.count() + 2));
    EXPECT_EQ(StreamKinds(file), "video,audio");
    EXPECT_NEAR(ProbedSeconds(file), recorded, 2.5);
    EXPECT_EQ(MediaTool::DecodeErrors(file), "");
  }

  testing::CapturedLines lines_;
  testing::TempFolder folder_;
  data::Database db_{folder_ / "rado.db"};
  RecordingPaths paths_{false, folder_ / "recordings"};
  host::SystemClock clock_;
  live::RemuxClock remux_;
  media::RecordingPipeline pipeline_;
  media::MediaInspector inspector_;
  live::ProviderLine line_{clock_};
  Recordings recordings_{db_, paths_, data::RecordingLimits{}, pipeline_, inspector_, remux_, clock_, &line_};
};

TEST_F(RecordingCaptureTest, RecordsALiveMpegTsChannel) {
  testing::PacedStreamServer channel(testing::PacedStreamServer::TwelveSecondsOfTs(), seconds(12));
  RecordAndStop(channel.Url("/live/u/p/7.ts"), seconds(4));
}

TEST_F(RecordingCaptureTest, RecordsALiveHlsChannel) {
  testing::FakeLiveHls provider;
  RecordAndStop(provider.Url("/live/index.m3u8"), seconds(4));
}

TEST(RecordingCapture, ASilentFirstCandidateIsGivenUpAfterItsWaitAndTheNextIsTried) {
  testing::CapturedLines lines;
  testing::TempFolder folder;
  data::Database db(folder / "rado.db");
  data::Schema::Apply(db);
  data::Migrations::Apply(db, nullptr);
  RecordingPaths paths(false, folder / "recordings");
  testing::SteppingClock clock;  // driven through the first attempt's 30 s, real for the second
  testing::SteppingRemuxClock remux(clock);
  media::RecordingPipeline real;
  int begun = 0;
  testing::ObservedRecordingPipeline pipeline(real, [&](const media::RecordingPlan&) {
    if (++begun == 2) clock.SetDriven(false);
  });
  media::MediaInspector inspector;
  Recordings recordings(db, paths, data::RecordingLimits{}, pipeline, inspector, remux, clock, nullptr);

  testing::FakeLiveHls provider;
  testing::PacedStreamServer channel(testing::PacedStreamServer::TwelveSecondsOfTs(), seconds(12));
  const RecordingStarted started =
      recordings.Start({{provider.Url("/stalled.m3u8"), channel.Url("/live/u/p/7.ts")}, 1, "live", 7, "Seven", "recording", 0}, {});
  ASSERT_TRUE(started.row) << started.error.value_or("");
  EXPECT_EQ(lines.StartingWith("[recording] attempt"),
            (std::vector<std::string>{"[recording] attempt 1/2 item=stalled.m3u8 wait=30s",
                                      "[recording] attempt 2/2 item=7.ts wait=20s"}));
  EXPECT_GE(clock.Elapsed(), seconds(30));
  const std::string file = (*started.row)["file_path"];
  EXPECT_GT(fs::file_size(file), 0u);
  EXPECT_TRUE(recordings.Stop((*started.row)["id"], {}));
  EXPECT_EQ(db.QuerySingle("SELECT state FROM recordings")->at("state"), "completed");
}

}  // namespace
}  // namespace morvanta::library
