// MediaSession over fake runs and runners: start failures, nested sessions, single-shot stops.
#include "media/media_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/cancellation.h"
#include "media/encode_pipeline.h"
#include "media/media_runner.h"
#include "media/remux_pipeline.h"

namespace morvanta::media {
namespace {

// A run that reports everything and counts how it was stopped.
class FakeRun : public IHlsRun {
 public:
  // Atomic because one test stops the same run from six threads at once.
  std::atomic<int> kills{0}, disposals{0};
  bool held = false, throw_on_kill = false, throw_on_dispose = false;
  FFmpegError error;
  std::optional<std::vector<MediaStreamInfo>> tracks = std::vector<MediaStreamInfo>{{.kind = "video", .codec = "h264"}};

  int Id() const override { return 7; }
  bool HasExited() const override { return false; }
  std::optional<int> ExitCode() const override { return std::nullopt; }
  std::string RecentOutput() const override { return "libav said hello"; }
  FFmpegError Error() const override { return error; }
  bool SourceAnswered() const override { return true; }
  std::optional<std::vector<MediaStreamInfo>> Tracks() const override { return tracks; }
  // The assignment is meant: it records the hold and returns true in one step.
  bool Suspend() override { return held = true; }
  bool Resume() override {
    held = false;
    return true;
  }
  void KillTree() override {
    // Counted before the throw, so a refused attempt still shows in the number. Dispose does the
    // same.
    ++kills;
    if (throw_on_kill) throw std::runtime_error("kill refused");
  }
  void Dispose() override {
    ++disposals;
    if (throw_on_dispose) throw std::runtime_error("dispose refused");
  }
};

// A process that reports nothing beyond the basic handle.
class PlainProcess : public IMediaProcess {
 public:
  int Id() const override { return 3; }
  bool HasExited() const override { return true; }
  std::optional<int> ExitCode() const override { return 0; }
  std::string RecentOutput() const override { return ""; }
  void KillTree() override {}
  void Dispose() override {}
};

class FakeRunner : public IMediaRunner {
 public:
  // Set by each test and called on Start, so a start can hand out a run or throw.
  std::function<std::shared_ptr<IMediaProcess>()> start;
  std::shared_ptr<IMediaProcess> Start(const MediaJob&) override { return start(); }
};

TEST(MediaSession, AStartThatFailedIsBornFinished) {
  FFmpegError refused = FFmpegError::From(AVERROR_ENCODER_NOT_FOUND, "avcodec_find_encoder_by_name(x)");
  struct Case {
    const char* name;
    std::function<std::shared_ptr<IMediaProcess>()> start;
    FFmpegError expected;
  };
  // What an exception that is not a media failure must turn into: failure Other, a fixed phrase
  // followed by the exception's text, and the code left at its default.
  FFmpegError other;
  other.failure = FFmpegFailure::Other;
  other.detail = "the session could not be started: no threads left";
  const Case cases[] = {
      {"media failure", [&]() -> std::shared_ptr<IMediaProcess> { throw FFmpegException(refused); }, refused},
      {"other failure", []() -> std::shared_ptr<IMediaProcess> { throw std::runtime_error("no threads left"); }, other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.start = c.start;
    auto session = MediaSession::Begin(runner, MediaJob{});
    // Begin does not throw for these failures. It returns a session that looks like a process
    // already ended with exit code 1, so callers need no second way of handling a failed start.
    EXPECT_EQ(session->Id(), 0);
    EXPECT_TRUE(session->HasExited());
    EXPECT_EQ(session->ExitCode(), 1);
    EXPECT_EQ(session->Error(), c.expected);
    EXPECT_EQ(session->RecentOutput(), c.expected.detail);
    EXPECT_FALSE(session->SourceAnswered());
    EXPECT_EQ(session->Tracks(), std::nullopt);
    // There is nothing to hold, so Suspend says no, while Resume says yes because nothing is being
    // held.
    EXPECT_FALSE(session->Suspend());
    EXPECT_TRUE(session->Resume());
    // Stopping a session that never had a run must do no harm and must not replace the reason for
    // the failed start, which is checked again afterwards.
    session->Stop();
    session->KillTree();
    EXPECT_EQ(session->Error(), c.expected);
  }
  // Cancellation is the exception to the rule above: it passes through Begin, or a caller who gave
  // up would receive a failed session instead.
  FakeRunner cancelled;
  cancelled.start = []() -> std::shared_ptr<IMediaProcess> { throw host::OperationCancelled(); };
  EXPECT_THROW(MediaSession::Begin(cancelled, MediaJob{}), host::OperationCancelled);
}

TEST(MediaSession, NestedSessionsReachTheInnermostRun) {
  auto run = std::make_shared<FakeRun>();
  // A session is itself a media process, so it can wrap another one. Every answer read from the
  // outer session has to come through both layers.
  auto middle = std::make_shared<MediaSession>(run);
  MediaSession outer(middle);
  EXPECT_EQ(outer.Id(), 7);
  EXPECT_TRUE(outer.SourceAnswered());
  EXPECT_EQ(outer.Tracks(), run->tracks);
  EXPECT_EQ(outer.RecentOutput(), "libav said hello");
  EXPECT_TRUE(outer.Suspend());
  EXPECT_TRUE(run->held);
  EXPECT_TRUE(outer.Resume());
  EXPECT_FALSE(run->held);
  EXPECT_TRUE(outer.Error().Succeeded());
  // Changed after the outer session was built and had already reported success, so the error must
  // be looked up on each call and not remembered.
  run->error = FFmpegError::From(AVERROR_EOF, "av_read_frame");
  EXPECT_EQ(outer.Error(), run->error);

  // A process that is not a run: answered, but neither tracks nor holding.
  MediaSession plain(std::make_shared<PlainProcess>());
  EXPECT_TRUE(plain.SourceAnswered());
  EXPECT_EQ(plain.Tracks(), std::nullopt);
  EXPECT_FALSE(plain.Suspend());
  EXPECT_TRUE(plain.Resume());
  EXPECT_TRUE(plain.Error().Succeeded());
  EXPECT_EQ(plain.ExitCode(), 0);
}

TEST(MediaSession, StopKillsAndDisposesTheRunOnceWhoeverAsks) {
  auto run = std::make_shared<FakeRun>();
  MediaSession session(run);
  // Three different ways of ending the session add up to one kill and one disposal. The later
  // calls find the work done and return.
  session.Stop();
  session.Dispose();
  session.KillTree();
  EXPECT_EQ(run->kills, 1);
  EXPECT_EQ(run->disposals, 1);

  // A race seldom shows in a single try, hence fifty rounds with a new run each time.
  for (int round = 0; round < 50; ++round) {
    auto raced = std::make_shared<FakeRun>();
    MediaSession shared(raced);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        // Six threads over three remainders give two callers each for Stop, Dispose and KillTree.
        if (i % 3 == 0) shared.Stop();
        else if (i % 3 == 1) shared.Dispose();
        else shared.KillTree();
      });
    go = true;
    // Joined before the counters are read, and before the session the threads refer to goes out of
    // scope.
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(raced->kills, 1);
    ASSERT_EQ(raced->disposals, 1);
  }
}

TEST(MediaSession, StopFailuresBecomeTheSessionsOwnError) {
  auto run = std::make_shared<FakeRun>();
  run->throw_on_kill = true;
  run->throw_on_dispose = true;
  MediaSession session(run);
  // Both steps throw inside the run, but the caller of Stop must not see either exception.
  EXPECT_NO_THROW(session.Stop());
  EXPECT_EQ(run->disposals, 1) << "disposing still runs after a failed kill";
  const FFmpegError error = session.Error();
  EXPECT_EQ(error.code, 0);
  EXPECT_EQ(error.failure, FFmpegFailure::Other);
  // Both steps failed and the later message is the one kept; "kill refused" is overwritten. The
  // code stays 0 because no libav call was involved.
  EXPECT_EQ(error.detail, "the session did not stop cleanly: dispose refused");

  // The inner run's own failure wins over a stop failure.
  run->error = FFmpegError::From(AVERROR(EIO), "av_read_frame");
  EXPECT_EQ(session.Error(), run->error);
}

// Pipelines that record what they were asked to start.
class FakeCopies : public IRemuxPipeline {
 public:
  std::vector<RemuxPlan> begun;
  // Keeps a copy of the plan and returns a FakeRun, whose id 7 later proves that the session
  // received the run started here.
  std::shared_ptr<IMediaProcess> Begin(const RemuxPlan& plan) override {
    begun.push_back(plan);
    return std::make_shared<FakeRun>();
  }
};
class FakeTranscodes : public IEncodePipeline {
 public:
  std::vector<EncodePlan> begun;
  std::shared_ptr<IMediaProcess> Begin(const EncodePlan& plan) override {
    begun.push_back(plan);
    return std::make_shared<FakeRun>();
  }
};

TEST(MediaRunner, CopiesOnlyWhatNeedsNoConversion) {
  RemuxPlan output;
  output.url = "/media/film.mkv";
  output.session_directory = "/tmp/hls/1";
  const EncoderRung copy = EncoderRung::From({"-c:v", "copy"});
  const EncoderRung x264 = EncoderRung::From({"-c:v", "libx264", "-b:v", "3M"});
  struct Case {
    const char* name;
    MediaJob job;
    bool copies;
  };
  // The third value of a job says whether the sound is copied. Only a copied picture together with
  // copied sound goes to the copying pipeline; converting either one sends the whole job to the
  // encoding pipeline, even if the other is just copied.
  const Case cases[] = {
      {"copies everything", {output, copy, true}, true},
      {"sound converted", {output, copy, false}, false},
      {"picture encoded", {output, x264, true}, false},
      {"both converted", {output, x264, false}, false},
  };
  for (const auto& c : cases) {
    FakeCopies copies;
    FakeTranscodes transcodes;
    MediaRunner runner(copies, transcodes);
    auto session = MediaSession::Begin(runner, c.job);
    EXPECT_EQ(session->Id(), 7) << c.name;
    EXPECT_EQ(copies.begun.size(), c.copies ? 1u : 0u) << c.name;
    EXPECT_EQ(transcodes.begun.size(), c.copies ? 0u : 1u) << c.name;
    // The copying pipeline receives the output plan unchanged. The encoding one needs the
    // picture's settings and the sound choice as well, so they are wrapped together.
    if (c.copies) EXPECT_EQ(copies.begun[0], output);
    else EXPECT_EQ(transcodes.begun[0], (EncodePlan{output, c.job.video, c.job.copy_audio})) << c.name;
  }
  const MediaJob job{output, copy, true};
  EXPECT_TRUE(job.CopiesEverything());
  EXPECT_FALSE(job.Encodes());
  EXPECT_EQ(job.Directory(), "/tmp/hls/1");
  // The text starts with the nested output plan and ends with the values derived from the job, so
  // the two ends are checked without fixing everything between them.
  EXPECT_TRUE(job.ToString().starts_with("MediaJob { Output = RemuxPlan { Url = /media/film.mkv"));
  EXPECT_TRUE(job.ToString().ends_with(", CopyAudio = True, Encodes = False, CopiesEverything = True, "
                                       "Directory = /tmp/hls/1 }"));
}

}  // namespace
}  // namespace morvanta::media
