/*
 * Runs whole recordings from generated files and loopback servers, then examines the handle and
 * the Matroska file that was written. Each test starts a run through the fixture, waits for it to
 * exit or stops it, and afterwards compares the outcome, exit code and error kind. The file itself
 * is judged by outside tools, which read its length, streams and packets and decode it. A test's
 * runs write to the same path, so they come one after the other.
 */
#include "media/recording_run.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/hls_checks.h"
#include "support/loopback_file_server.h"
#include "support/media_fixtures.h"
#include "support/media_tool.h"
#include "support/recording_sources.h"
#include "support/temp_folder.h"

namespace morvanta::media {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::LoopbackFileServer;
using testing::MediaFixtures;
using testing::MediaTool;
using testing::RecordingSources;
using testing::WaitForExit;

// The duration ffprobe reads from the container, in seconds.
double Duration(const fs::path& file) {
  // With csv=p=0 ffprobe prints the bare value without a section name, so the text can go straight
  // to stod, which throws if there is no number in it.
  const auto result =
      MediaTool::Run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return std::stod(result.output);
}

// The kinds of the file's streams, in order ("video,audio,...").
std::string StreamKinds(const fs::path& file) {
  const auto result =
      MediaTool::Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", file.string()});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  // ffprobe prints one kind per line. Line ends become commas, carriage returns are dropped, and
  // the commas left at the end are removed below.
  std::string kinds;
  for (char c : result.output) {
    if (c == '\n') {
      kinds += ',';
    } else if (c != '\r') {
      kinds += c;
    }
  }
  while (!kinds.empty() && kinds.back() == ',') kinds.pop_back();
  return kinds;
}

class RecordingRunTest : public ::testing::Test {
 protected:
  // Both limits default to zero, which means none. The pipeline object is a temporary, so the
  // returned run has to live on without it.
  std::unique_ptr<IRecordingProcess> Record(const std::string& url, int64_t max_bytes = 0,
                                            milliseconds max_duration = milliseconds(0)) {
    return RecordingPipeline().Begin({url, file_.string(), max_bytes, max_duration, "Morvanta-Test"});
  }
  // Records to the end and checks that the file is whole.
  void RecordToTheEnd(const std::string& url, RecordingOutcome expected, int64_t max_bytes = 0,
                      milliseconds max_duration = milliseconds(0)) {
    auto run = Record(url, max_bytes, max_duration);
    // A failed ASSERT leaves just this helper, not the test that called it, so the caller's later
    // checks still run after a timeout.
    ASSERT_TRUE(WaitForExit(*run));
    EXPECT_EQ(run->Outcome(), expected) << run->RecentOutput();
    EXPECT_EQ(run->ExitCode(), 0);
    EXPECT_EQ(MediaTool::DecodeErrors(file_), "");
  }

  testing::TempFolder folder_;
  // Built from folder_, so it has to be declared after it.
  fs::path file_ = folder_ / "sub" / "recording.mkv";  // the folder is created by the run
};

TEST_F(RecordingRunTest, EveryCleanEndExitsWithZeroAndNoFailureText) {
  struct Case {
    const char* name;
    std::string url;
    int64_t max_bytes;
    milliseconds max_duration;
    RecordingOutcome outcome;
    FFmpegFailure failure;
  };
  // Reaching the source's end has its own failure kind, EndOfStream, but counts as a clean end
  // like the two limits, where the kind is None.
  const Case cases[] = {
      {"the source's end", RecordingSources::PlainTs(3).string(), 0, milliseconds(0), RecordingOutcome::Ended,
       FFmpegFailure::EndOfStream},
      {"the length limit", RecordingSources::PlainTs(8).string(), 0, milliseconds(2000), RecordingOutcome::DurationLimit,
       FFmpegFailure::None},
      {"the size limit", RecordingSources::PlainTs(8).string(), 20'000, milliseconds(0), RecordingOutcome::SizeLimit,
       FFmpegFailure::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = Record(c.url, c.max_bytes, c.max_duration);
    // The exit code has a value only once the run has exited.
    const auto deadline = steady_clock::now() + seconds(60);
    while (true) {
      // The code must be read before HasExited. In the opposite order the run could end between
      // the two calls and give a code next to an outdated "not exited", failing the test for no
      // reason.
      const std::optional<int> code = run->ExitCode();
      const bool exited = run->HasExited();
      if (code) {
        ASSERT_TRUE(exited);
      }
      if (exited) break;
      ASSERT_LT(steady_clock::now(), deadline);
      // The short sleep makes it likely that some reads fall close to the moment the run ends.
      std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_EQ(run->Outcome(), c.outcome) << run->RecentOutput();
    EXPECT_EQ(run->ExitCode(), 0);
    EXPECT_EQ(run->Error().failure, c.failure);
    EXPECT_EQ(run->Error().code, 0);
    EXPECT_EQ(run->Error().detail, "");
    // The last read of a source reports its end through an error code, which must not be logged as
    // a failed read.
    EXPECT_EQ(run->RecentOutput().find("av_read_frame"), std::string::npos) << run->RecentOutput();
    EXPECT_EQ(MediaTool::DecodeErrors(file_), "");
  }
}

TEST_F(RecordingRunTest, AJumpBeyondTheThresholdIsFoldedAway) {
  RecordToTheEnd(RecordingSources::JumpingTs(30).string(), RecordingOutcome::Ended);
  // The leap of 30 s must be gone, leaving about 4 s of material.
  const double folded = Duration(file_);
  EXPECT_GT(folded, 3.5);
  EXPECT_LT(folded, 4.6);
  // Time stamps run on without a gap.
  double last = -1;
  // Length alone could hide a hole, so the picture packets are also checked one by one. The start
  // value of -1 marks that there is no earlier packet to compare with.
  for (const auto& packet : MediaTool::Packets(file_, "v:0")) {
    ASSERT_TRUE(packet.dts.has_value());
    if (last >= 0) {
      EXPECT_LT(*packet.dts - last, 0.5);
    }
    last = *packet.dts;
  }
}

TEST_F(RecordingRunTest, ASmallJumpStays) {
  RecordToTheEnd(RecordingSources::JumpingTs(5).string(), RecordingOutcome::Ended);
  const double kept = Duration(file_);
  // A leap of 5 s is below the folding threshold, so the file is about 5 s longer than the folded
  // one above.
  EXPECT_GT(kept, 8.5);
  EXPECT_LT(kept, 9.6);
}

TEST_F(RecordingRunTest, LengthLimitOnTheRecordedTimeline) {
  RecordToTheEnd(RecordingSources::PlainTs(8).string(), RecordingOutcome::DurationLimit, 0, milliseconds(2000));
  const double length = Duration(file_);
  // The range leaves room around the 2 s limit, since a recording can't end in the middle of a
  // packet.
  EXPECT_GT(length, 1.7);
  EXPECT_LT(length, 2.4);
}

TEST_F(RecordingRunTest, SizeLimitFromTheBytesWritten) {
  RecordToTheEnd(RecordingSources::PlainTs(8).string(), RecordingOutcome::SizeLimit, 20'000);
  // The limit is noticed once the bytes are written, so the file may be larger than 20,000 but not
  // smaller. The length check shows that the 8 s source was not copied to its end.
  EXPECT_GE(fs::file_size(file_), 20'000u);
  EXPECT_LT(Duration(file_), 7.5);
}

TEST_F(RecordingRunTest, OnlyPictureAndEverySoundAreRecorded) {
  RecordToTheEnd(RecordingSources::ThreeSoundsAndSubtitles().string(), RecordingOutcome::Ended);
  EXPECT_EQ(StreamKinds(file_), "video,audio,audio,audio");
}

TEST_F(RecordingRunTest, AStopWritesTheTrailer) {
  // A live HLS source without an end: the run waits for new segments until it is stopped.
  LoopbackFileServer server(MediaFixtures::HlsFolder());
  auto run = Record(server.Url("/live/u/p/index.m3u8"));
  const auto deadline = steady_clock::now() + seconds(30);
  // Waits until there is real content on disk; a stop before that would leave too little for the
  // length check at the end.
  while ((!fs::exists(file_) || fs::file_size(file_) < 4096) && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  std::this_thread::sleep_for(milliseconds(300));
  // If the run had already ended by itself, the rest of the test would say nothing about stopping.
  ASSERT_FALSE(run->HasExited()) << run->RecentOutput();
  EXPECT_EQ(run->Outcome(), RecordingOutcome::Running);
  EXPECT_EQ(run->ExitCode(), std::nullopt);
  const auto stopping = steady_clock::now();
  run->KillTree();
  EXPECT_LT(steady_clock::now() - stopping, milliseconds(3000));
  ASSERT_TRUE(WaitForExit(*run, seconds(5)));
  EXPECT_EQ(run->Outcome(), RecordingOutcome::Stopped);
  // A requested stop is not a failure: the kind is Canceled, yet the exit code is zero.
  EXPECT_EQ(run->ExitCode(), 0);
  EXPECT_EQ(run->Error().failure, FFmpegFailure::Canceled);
  // A file that decodes without errors and has a readable length shows that it was closed properly
  // after the stop.
  EXPECT_EQ(MediaTool::DecodeErrors(file_), "");
  EXPECT_GT(Duration(file_), 2.0);
}

TEST_F(RecordingRunTest, AReadFailureLeavesTheFileUnclosed) {
  // The server declares the whole file, sends half of it and refuses the reconnections (libav
  // waits about 11 s between them before it gives up).
  LoopbackFileServer breaking(RecordingSources::PlainTs(8).parent_path(), LoopbackFileServer::Mode::kBreaking);
  auto run = Record(breaking.Url("/live/u/p/" + RecordingSources::PlainTs(8).filename().string()));
  // The long timeout covers the reconnection waits described above.
  ASSERT_TRUE(WaitForExit(*run, seconds(60)));
  EXPECT_EQ(run->Outcome(), RecordingOutcome::Failed) << run->RecentOutput() << "\n" << run->Error().detail;
  EXPECT_EQ(run->ExitCode(), 1);
  EXPECT_NE(run->Error().failure, FFmpegFailure::None);
  EXPECT_TRUE(fs::exists(file_));
}

TEST_F(RecordingRunTest, SourcesThatNeverOpen) {
  struct Case {
    std::string url;
    FFmpegFailure failure;
  };
  // The middle case names a file that exists, so it is the "file:" prefix that gets refused, and
  // with a different kind than a missing source.
  LoopbackFileServer missing(LoopbackFileServer::Mode::kNotFound);
  const Case kCases[] = {
      {missing.Url("/live/u/p/1.ts"), FFmpegFailure::SourceNotFound},
      {"file:" + RecordingSources::PlainTs(8).string(), FFmpegFailure::Unsupported},
      {MediaFixtures::Mpeg2Ac3Ts().string() + ".missing", FFmpegFailure::SourceNotFound},
  };
  for (const auto& c : kCases) {
    auto run = Record(c.url);
    ASSERT_TRUE(WaitForExit(*run));
    EXPECT_EQ(run->Outcome(), RecordingOutcome::Failed) << c.url;
    EXPECT_EQ(run->ExitCode(), 1) << c.url;
    EXPECT_EQ(run->Error().failure, c.failure) << c.url << ": " << run->Error().detail;
    // No file may be created before the source has opened. The cases share one path, so a leftover
    // would also spoil the next one.
    EXPECT_FALSE(fs::exists(file_)) << c.url;
  }
}

TEST_F(RecordingRunTest, AStopWhileOpeningEndsStoppedWithoutAFile) {
  LoopbackFileServer silent(LoopbackFileServer::Mode::kSilent);
  auto run = Record(silent.Url("/live/u/p/1.ts"));
  // Waits up to 1000 x 5 ms for the connection, so that the stop arrives while the run is busy
  // opening the source and not before it has begun.
  for (int i = 0; i < 1000 && silent.Connections() == 0; ++i) std::this_thread::sleep_for(milliseconds(5));
  run->KillTree();
  ASSERT_TRUE(WaitForExit(*run, seconds(5)));
  EXPECT_EQ(run->Outcome(), RecordingOutcome::Stopped);
  EXPECT_EQ(run->ExitCode(), 0);
  EXPECT_FALSE(fs::exists(file_));
  // Runs are numbered one after the other; dropping a running handle stops it.
  auto next = Record(silent.Url("/live/u/p/2.ts"));
  // Holds as long as no other run begins between the two.
  EXPECT_EQ(next->Id(), run->Id() + 1);
  // Returns although the server still keeps the connection silent, so the drop can't be waiting
  // for an answer.
  next.reset();
}

}  // namespace
}  // namespace morvanta::media
