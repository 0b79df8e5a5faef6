#pragma once
// Records a live source into one Matroska file without decoding it, on a thread of its own: the
// first picture stream and every sound stream are copied until the source ends, the run is
// stopped, the file reaches its size limit or the recording its length limit. Clock jumps of the
// source are folded away (RecordingContinuity) and the length is measured on that continuous
// timeline. The file's trailer is written on every end but Failed; the output is flushed after
// every packet, so the file grows on disk while recording.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/ffmpeg_error.h"
#include "media/libav.h"
#include "media/recording_clock.h"
#include "media/recording_continuity.h"
#include "media/recording_plan.h"
#include "media/stream_copy.h"

namespace morvanta::media {

class RecordingRun final : public IRecordingProcess {
 public:
  // libav's microsecond time base.
  static constexpr AVRational kMicroseconds{1, 1000000};

  // Starts a run on a thread named "recording-<id>" and returns at once.
  static std::unique_ptr<IRecordingProcess> Begin(RecordingPlan plan);
  ~RecordingRun() override;

  int Id() const override;
  bool HasExited() const override;
  std::optional<int> ExitCode() const override;
  void KillTree() override;
  std::string RecentOutput() const override;
  void Dispose() override;
  FFmpegError Error() const override;
  RecordingOutcome Outcome() const override;

  // `t` in the track's source time base as microseconds; unknown stays unknown.
  static int64_t Stamp(int64_t t, const Track& track);
  // Every track's start offset becomes anchor − offset (µs) in its output time base.
  static void Rebase(std::vector<Track>& tracks, int64_t anchor, int64_t offset);
  // The continuity of a source: 10 s jumps for containers with time-stamp discontinuities.
  static RecordingContinuity Continuity(const AVFormatContext* source);

  struct Shared;

 private:
  explicit RecordingRun(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

class IRecordingPipeline {
 public:
  virtual ~IRecordingPipeline() = default;
  // Starts a recording run for `plan` and returns its handle at once.
  virtual std::unique_ptr<IRecordingProcess> Begin(const RecordingPlan& plan) = 0;
};

class RecordingPipeline final : public IRecordingPipeline {
 public:
  std::unique_ptr<IRecordingProcess> Begin(const RecordingPlan& plan) override { return RecordingRun::Begin(plan); }
};

}  // namespace morvanta::media
