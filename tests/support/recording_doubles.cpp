/*
 * Replaces the clock, the remux timing and the recording processes with versions a test controls.
 * Time is a fixed start plus an offset that sleeping or Advance moves on. Begin starts no program:
 * it creates a ScriptedRun, shared by the returned process and the pipeline's list, so what a test
 * changes on the run shows through the process.
 */
#include "recording_doubles.h"

#include <fstream>
#include <thread>

#include "host/cancellation.h"

namespace morvanta::testing {

using std::chrono::milliseconds;

// A fixed start makes timestamps the same in every test run.
SteppingClock::SteppingClock() : start_(std::chrono::system_clock::time_point{} + std::chrono::seconds(1'700'000'000)) {}

std::chrono::system_clock::time_point SteppingClock::Now() const { return start_ + milliseconds(offset_.load()); }

// When driven_ is set, a 5 s sleep takes about 1 ms of real time yet moves the clock by 5,000 ms.
// A stop request does not cut the real sleep short; it is checked before and after, and a stopped
// sleep adds nothing to the clock.
bool SteppingClock::SleepFor(milliseconds duration, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (driven_) {
    std::this_thread::sleep_for(milliseconds(1));
  } else {
    std::this_thread::sleep_for(duration);
  }
  if (stop.stop_requested()) return false;
  offset_ += duration.count();
  return true;
}

void SteppingClock::Advance(milliseconds by) { offset_ += by.count(); }

live::ElapsedFunction SteppingRemuxClock::StartBudget() const {
  const milliseconds started = clock_.Elapsed();
  // The start is captured by value, so each budget counts on its own: begun at 3,000 ms, it gives
  // 1,500 at 4,500. It also holds `this`, so this object must outlive it.
  return [this, started] { return clock_.Elapsed() - started; };
}

void SteppingRemuxClock::Wait(milliseconds duration, std::stop_token stop) const {
  if (!clock_.SleepFor(duration, stop)) throw host::OperationCancelled();
}

void ScriptedRun::Write(int bytes) const {
  // Append mode makes repeated calls grow the file, and the stream closes on return, so the new
  // size can be seen at once.
  std::ofstream out(plan.file_path, std::ios::binary | std::ios::app);
  out << std::string(static_cast<std::size_t>(bytes), 'x');
}

namespace {

class ScriptedProcess final : public media::IRecordingProcess {
 public:
  explicit ScriptedProcess(std::shared_ptr<ScriptedRun> run) : run_(std::move(run)) {}
  int Id() const override { return 1; }
  bool HasExited() const override { return run_->exited; }
  std::optional<int> ExitCode() const override {
    return run_->exited ? std::optional(0) : std::nullopt;
  }
  void KillTree() override {
    // Set before `exited`, since Outcome would otherwise take a killed run for one that ended by
    // itself.
    run_->killed = true;
    run_->exited = true;
  }
  std::string RecentOutput() const override { return ""; }
  void Dispose() override { KillTree(); }
  media::FFmpegError Error() const override { return {}; }
  media::RecordingOutcome Outcome() const override {
    if (!run_->exited) return media::RecordingOutcome::Running;
    // A breaking source still reads as Running until it is killed; the kill then gives Failed
    // instead of Stopped.
    if (run_->killed && run_->breaks) return media::RecordingOutcome::Failed;
    return run_->killed ? media::RecordingOutcome::Stopped : media::RecordingOutcome::Ended;
  }

 private:
  std::shared_ptr<ScriptedRun> run_;
};

}  // namespace

void ScriptedRecordingPipeline::Script(const std::string& url, ScriptedSource source) {
  const std::lock_guard lock(mutex_);
  sources_[url] = source;
}

void ScriptedRecordingPipeline::OnBegin(std::function<void(const media::RecordingPlan&)> hook) {
  const std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::unique_ptr<media::IRecordingProcess> ScriptedRecordingPipeline::Begin(const media::RecordingPlan& plan) {
  ScriptedSource source = ScriptedSource::kSilent;
  std::function<void(const media::RecordingPlan&)> hook;
  {
    const std::lock_guard lock(mutex_);
    // An address without a script stays kSilent: it runs but writes nothing.
    if (const auto it = sources_.find(plan.url); it != sources_.end()) source = it->second;
    hook = hook_;
  }
  // Called with the mutex released, so the hook may use this pipeline without deadlock. The new
  // run is not yet in Runs() at this point.
  if (hook) hook(plan);
  auto run = std::make_shared<ScriptedRun>(plan);
  run->breaks = source == ScriptedSource::kBreaks;
  if (source == ScriptedSource::kWrites || source == ScriptedSource::kBreaks) run->Write(1000);
  // The first bytes and an early exit are settled before the run is listed, so Runs() does not
  // show it half prepared.
  if (source == ScriptedSource::kExitsEarly) run->End();
  {
    const std::lock_guard lock(mutex_);
    runs_.push_back(run);
  }
  return std::make_unique<ScriptedProcess>(run);
}

std::vector<std::shared_ptr<ScriptedRun>> ScriptedRecordingPipeline::Runs() const {
  const std::lock_guard lock(mutex_);
  // The list is a copy, but its entries are the live runs.
  return runs_;
}

std::shared_ptr<ScriptedRun> ScriptedRecordingPipeline::Last() const {
  const std::lock_guard lock(mutex_);
  return runs_.empty() ? nullptr : runs_.back();
}

}  // namespace morvanta::testing
