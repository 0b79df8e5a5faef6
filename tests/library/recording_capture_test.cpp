// Real captures: the recording manager drives the media engine's recording run against live
// sources served over loopback and leaves Matroska files that ffprobe reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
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
  // Records `url` for `length` of real time after the start, stops, and checks the row and the
  // file. `delivered` tells how many seconds of media the source has handed out so far: the file
  // holds what was delivered before the stop, and nothing that was not. (The source's pace and
  // the start's speed depend on how busy the machine is; what was delivered does not.)
  void RecordAndStop(const std::string& url, seconds length, const std::function<double()>& delivered) {
    const auto began = std::chrono::steady_clock::now();
    const RecordingStarted started = recordings_.Start(Live({url}), {});
    ASSERT_TRUE(started.row) << started.error.value_or("");
    const auto running = std::chrono::steady_clock::now();
    const int64_t id = (*started.row)["id"];
    std::this_thread::sleep_until(running + length);
    const double delivered_before_stop = delivered();
    const auto stopping = std::chrono::steady_clock::now();
    ASSERT_TRUE(recordings_.Stop(id, {}));
    const auto stopped = std::chrono::steady_clock::now();
    const double delivered_in_all = delivered();

    const data::Json row = *db_.QuerySingle("SELECT * FROM recordings WHERE id=?", {id});
    EXPECT_EQ(row["state"], "completed");
    const fs::path file = row["file_path"].get<std::string>();
    EXPECT_EQ(row["size_bytes"], static_cast<int64_t>(fs::file_size(file)));
    EXPECT_GT(row["size_bytes"].get<int64_t>(), 0);
    // A live recording's length is its start and end time in whole seconds apart.
    auto whole_ms = [](auto span) { return 1000 * std::chrono::duration_cast<seconds>(span).count(); };
    EXPECT_GE(row["duration_ms"].get<int64_t>(), whole_ms(stopping - running) - 1000);
    EXPECT_LE(row["duration_ms"].get<int64_t>(), whole_ms(stopped - began) + 1000);
    EXPECT_EQ(StreamKinds(file), "video,audio");
    const double probed = ProbedSeconds(file);
    EXPECT_GE(probed, delivered_before_stop - 2.5);
    EXPECT_LE(probed, delivered_in_all + 0.5);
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
  RecordAndStop(channel.Url("/live/u/p/7.ts"), seconds(4),
                [&] { return std::chrono::duration<double>(channel.Sent()).count(); });
}

TEST_F(RecordingCaptureTest, RecordsALiveHlsChannel) {
  testing::FakeLiveHls provider;
  // One second a segment; the window moves on every second from the provider's start.
  RecordAndStop(provider.Url("/live/index.m3u8"), seconds(4), [&] {
    std::size_t segments = 0;
    for (int n = 0; n < 1000; ++n) segments += provider.RequestCount("/live/seg-" + std::to_string(n) + ".ts");
    return static_cast<double>(segments);
  });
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
