#pragma once
// Doubles for the playback-session manager's tests: a media runner whose runs do what a script
// says (write segments at once, stay silent, exit with an error), a probe with canned answers, a
// remux clock whose polls pass without sleeping, and the manager built from them over a temp HLS
// folder.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/app_paths.h"
#include "host/cancellation.h"
#include "host/clock.h"
#include "live/remux_sessions.h"
#include "media/media_job.h"
#include "media/media_runner.h"
#include "media/source_probe.h"
#include "support/temp_folder.h"

namespace morvanta::live::remux_test {

// What one scripted run does.
struct Script {
  int segments = 0;               // written into the folder when the run starts
  std::optional<int> exit_code;   // present: the run has already ended with it
  media::FFmpegError error;       // what it reports as its failure
  bool answered = true;           // its source answered
  std::string output;             // its recent output
  std::vector<media::MediaStreamInfo> tracks;
  bool suspendable = true;
};

class ScriptedRun final : public media::IHlsRun {
 public:
  explicit ScriptedRun(Script script) : script_(std::move(script)), exit_code_(script_.exit_code.value_or(kRunning)) {}
  int Id() const override { return 7; }
  bool HasExited() const override { return exit_code_.load() != kRunning; }
  std::optional<int> ExitCode() const override {
    const int code = exit_code_.load();
    return code == kRunning ? std::nullopt : std::optional<int>(code);
  }
  void KillTree() override {
    int running = kRunning;
    exit_code_.compare_exchange_strong(running, 0);
    ++kills;
  }
  std::string RecentOutput() const override { return script_.output; }
  void Dispose() override { KillTree(); }
  media::FFmpegError Error() const override { return script_.error; }
  bool SourceAnswered() const override { return script_.answered; }
  std::optional<std::vector<media::MediaStreamInfo>> Tracks() const override { return script_.tracks; }
  bool Suspend() override {
    if (!script_.suspendable || HasExited()) return false;
    held = true;
    return true;
  }
  bool Resume() override {
    held = false;
    return true;
  }
  void Exit(int code) { exit_code_ = code; }

  std::atomic<bool> held{false};
  std::atomic<int> kills{0};

 private:
  static constexpr int kRunning = -1000;
  Script script_;
  std::atomic<int> exit_code_;
};

// Writes `count` numbered segments of `bytes` each, with the playlists a run writes.
inline void WriteSegments(const std::filesystem::path& folder, int count, bool subtitles, bool fmp4 = false,
                          int first = 0, std::size_t bytes = 100) {
  std::filesystem::create_directories(folder);
  std::string playlist = "#EXTM3U\n";
  for (int i = first; i < first + count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, subtitles ? "seg_0_%05d.%s" : "seg%05d.%s", i, fmp4 ? "m4s" : "ts");
    std::ofstream(folder / name) << std::string(bytes, 'x');
    playlist += "#EXTINF:3.000,\n" + std::string(name) + "\n";
  }
  std::ofstream(folder / (subtitles ? "stream_0.m3u8" : "stream.m3u8")) << playlist;
  if (subtitles) std::ofstream(folder / "stream_0_vtt.m3u8") << "#EXTM3U\n";
}

class ScriptedRunner final : public media::IMediaRunner {
 public:
  std::function<Script(const media::MediaJob&)> script = [](const media::MediaJob&) { return Script{1}; };

  std::shared_ptr<media::IMediaProcess> Start(const media::MediaJob& job) override {
    const Script planned = script(job);
    if (planned.segments > 0)
      WriteSegments(job.Directory(), planned.segments, job.output.subtitle_index >= 0, job.output.Fmp4());
    auto run = std::make_shared<ScriptedRun>(planned);
    const std::lock_guard lock(mutex_);
    jobs_.push_back(job);
    runs_.push_back(run);
    return run;
  }
  std::vector<media::MediaJob> Jobs() const {
    const std::lock_guard lock(mutex_);
    return jobs_;
  }
  std::shared_ptr<ScriptedRun> LastRun() const {
    const std::lock_guard lock(mutex_);
    return runs_.empty() ? nullptr : runs_.back();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<media::MediaJob> jobs_;
  std::vector<std::shared_ptr<ScriptedRun>> runs_;
};

class CannedProbe final : public media::ISourceProbe {
 public:
  std::optional<media::ProbeResult> network;   // the answer of Probe
  bool network_hangs = false;                  // Probe waits for its cancellation instead
  std::optional<media::ProbeResult> file;      // the answer of ProbeFile
  std::atomic<int> network_calls{0};

  std::optional<media::ProbeResult> ProbeFile(const std::string&, std::stop_token) override { return file; }
  std::optional<media::ProbeResult> Probe(const std::string&, std::stop_token cancel) override {
    ++network_calls;
    if (network_hangs) {
      host::ManualClock never;
      never.SleepFor(std::chrono::hours(1), cancel);
      host::ThrowIfStopped(cancel);
    }
    return network;
  }
};

// Polls pass at once; the budgets read the time the polls let pass.
class InstantRemuxClock final : public IRemuxClock {
 public:
  ElapsedFunction StartBudget() const override {
    const auto started = now_->load();
    return [now = now_, started] { return std::chrono::milliseconds(now->load() - started); };
  }
  std::chrono::milliseconds Poll() const override { return std::chrono::milliseconds(300); }
  void Wait(std::chrono::milliseconds duration, std::stop_token stop) const override {
    host::ThrowIfStopped(stop);
    *now_ += duration.count();
  }

 private:
  std::shared_ptr<std::atomic<int64_t>> now_ = std::make_shared<std::atomic<int64_t>>(0);
};

class PassThroughEdges final : public IEdgeMemory {
 public:
  std::string Reachable(int64_t, const std::string& address, std::stop_token, bool) override { return address; }
  void Forget(const std::string&) override {}
  void ForgetAll() override {}
};

class NoCapabilities final : public IProviderCapabilities {
 public:
  Capability Known(int64_t, std::string_view, std::stop_token) override { return Capability::Unknown; }
  void Remember(int64_t, std::string_view, Capability, std::string_view, std::stop_token) override {}
};

// Only the software encoder "libx264".
class SoftwareOnly final : public media::IEncoderCatalogue {
 public:
  bool Has(std::string_view encoder, int) const override { return encoder == "libx264"; }
};

// The HLS folder of this process inside a per-user root, as start-up makes it.
struct HlsFolders {
  testing::TempFolder temp;
  std::filesystem::path root = temp / "morvanta-hls";
  host::AppPaths paths{temp / "data", temp / "data" / "rado.db", root / "424242"};
  HlsFolders() { std::filesystem::create_directories(paths.hls_dir); }
};

}  // namespace morvanta::live::remux_test
