#pragma once
// Stand-ins for the recording manager's collaborators: a clock the test drives (or lets run in
// real time), a remux clock that reads it, and a recording pipeline whose runs write only what the
// test tells them to.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/clock.h"
#include "live/remux_clock.h"
#include "media/recording_run.h"

namespace morvanta::testing {

// Time moves only when it is slept through: while driven, a sleep moves the clock by its length at
// once (after a short real pause that lets other threads work); while real, it sleeps for real
// and then moves the clock.
class SteppingClock final : public host::IClock {
 public:
  SteppingClock();
  std::chrono::system_clock::time_point Now() const override;
  bool SleepFor(std::chrono::milliseconds duration, std::stop_token stop) override;
  void Advance(std::chrono::milliseconds by);
  void SetDriven(bool driven) { driven_ = driven; }
  std::chrono::milliseconds Elapsed() const { return std::chrono::milliseconds(offset_.load()); }

 private:
  std::chrono::system_clock::time_point start_;
  std::atomic<int64_t> offset_{0};
  std::atomic<bool> driven_{true};
};

// Stopwatches and waits on a SteppingClock; polls every 300 ms.
class SteppingRemuxClock final : public live::IRemuxClock {
 public:
  explicit SteppingRemuxClock(SteppingClock& clock) : clock_(clock) {}
  live::ElapsedFunction StartBudget() const override;
  std::chrono::milliseconds Poll() const override { return live::RemuxClock::kPoll; }
  // Throws host::OperationCancelled when `stop` fires.
  void Wait(std::chrono::milliseconds duration, std::stop_token stop) const override;

 private:
  SteppingClock& clock_;
};

// What a scripted run does, chosen by the address it was begun with.
enum class ScriptedSource {
  kSilent,      // writes nothing and runs until stopped
  kWrites,      // writes 1000 bytes at once and runs until stopped
  kExitsEarly,  // ends at once without writing
  kBreaks,      // writes 1000 bytes; when stopped its file counts as not closed properly
};

class ScriptedRun {
 public:
  explicit ScriptedRun(media::RecordingPlan plan) : plan(std::move(plan)) {}
  // Appends `bytes` bytes to the run's file.
  void Write(int bytes) const;
  // The run ends by itself (the source ended).
  void End() { exited = true; }

  const media::RecordingPlan plan;
  std::atomic<bool> exited{false};
  std::atomic<bool> killed{false};
  bool breaks = false;
};

class ScriptedRecordingPipeline final : public media::IRecordingPipeline {
 public:
  // Addresses not scripted are silent.
  void Script(const std::string& url, ScriptedSource source);
  // Called with every plan before its run begins (on the starting thread).
  void OnBegin(std::function<void(const media::RecordingPlan&)> hook);
  std::unique_ptr<media::IRecordingProcess> Begin(const media::RecordingPlan& plan) override;

  std::vector<std::shared_ptr<ScriptedRun>> Runs() const;
  std::shared_ptr<ScriptedRun> Last() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ScriptedSource> sources_;
  std::function<void(const media::RecordingPlan&)> hook_;
  std::vector<std::shared_ptr<ScriptedRun>> runs_;
};

// Forwards to another pipeline and calls a hook with each plan first.
class ObservedRecordingPipeline final : public media::IRecordingPipeline {
 public:
  ObservedRecordingPipeline(media::IRecordingPipeline& inner, std::function<void(const media::RecordingPlan&)> hook)
      : inner_(inner), hook_(std::move(hook)) {}
  std::unique_ptr<media::IRecordingProcess> Begin(const media::RecordingPlan& plan) override {
    hook_(plan);
    return inner_.Begin(plan);
  }

 private:
  media::IRecordingPipeline& inner_;
  std::function<void(const media::RecordingPlan&)> hook_;
};

}  // namespace morvanta::testing
