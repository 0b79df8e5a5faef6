// The recording run into Matroska on the 10-minute 1080p H.264 + AAC file of the copy benchmark
// and on a 1-minute cut of it (both as local sources), each recorded in a child process: wall
// time, throughput and peak RSS (from wait4); memory must stay flat over duration (within 8 MB).
// Then frame grabs of the 10-minute file, each timed (target: at most 0.6 s).
//
//   recording_bench                        runs both
//   recording_bench --record SOURCE FILE   (internal) one recording run, in the child

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "media/ffmpeg_runtime.h"
#include "media/frame_grabber.h"
#include "media/recording_run.h"
#include "support/bench_sources.h"
#include "support/media_tool.h"

namespace {

namespace fs = std::filesystem;
using morvanta::testing::BenchSources;
using morvanta::testing::MediaTool;

int RecordInChild(const std::string& source, const std::string& file) {
  auto run = morvanta::media::RecordingRun::Begin({source, file, 0, std::chrono::milliseconds(0), ""});
  while (!run->HasExited()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int code = run->ExitCode().value_or(1);
  if (run->Outcome() != morvanta::media::RecordingOutcome::Ended) {
    std::fprintf(stderr, "%s\n", run->RecentOutput().c_str());
    return 1;
  }
  return code;
}

double Seconds(const fs::path& file) {
  const auto probed =
      MediaTool::Run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()});
  return probed.exit_code == 0 ? std::atof(probed.output.c_str()) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--record") return RecordInChild(argv[2], argv[3]);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path full = BenchSources::TenMinutes1080p(true);
  const fs::path cut = BenchSources::TenMinutes1080p(false);
  const fs::path recorded = BenchSources::Folder() / "recorded.mkv";

  long peak_kb[2] = {0, 0};
  for (int round = 0; round < 2; ++round) {
    for (const bool whole : {false, true}) {
      const fs::path& source = whole ? full : cut;
      fs::remove(recorded);
      const auto usage = MediaTool::Run({self, "--record", source.string(), recorded.string()});
      if (usage.exit_code != 0) {
        std::fprintf(stderr, "recording failed: %s\n", usage.output.c_str());
        return 1;
      }
      const double media = Seconds(recorded);
      const double megabytes = static_cast<double>(fs::file_size(source)) / (1024 * 1024);
      std::printf("round %d %-7s wall %6.2f s  cpu %6.2f s  %7.1f MB/s  %6.0fx real time  peak %6.1f MB  recorded %.1f s\n",
                  round + 1, whole ? "10 min" : "1 min", usage.wall_seconds, usage.cpu_seconds,
                  megabytes / usage.wall_seconds, media / usage.wall_seconds, usage.peak_kb / 1024.0, media);
      std::fflush(stdout);
      peak_kb[whole ? 1 : 0] = std::max(peak_kb[whole ? 1 : 0], usage.peak_kb);
    }
  }
  fs::remove(recorded);
  const double growth_mb = (peak_kb[1] - peak_kb[0]) / 1024.0;
  std::printf("peak RSS: %.1f MB on 10 min, %.1f MB on 1 min (growth %.1f MB, target 8 MB): %s\n\n",
              peak_kb[1] / 1024.0, peak_kb[0] / 1024.0, growth_mb, growth_mb <= 8 ? "met" : "MISSED");

  // The server loads the libraries at start-up (the machine-capability step), before any grab.
  const auto loading = std::chrono::steady_clock::now();
  morvanta::media::FFmpegRuntime::EnsureInitialized();
  std::printf("loading the FFmpeg libraries: %.3f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - loading).count());
  morvanta::media::FrameGrabber grabber;
  std::vector<double> grabs;
  for (int i = 0; i < 10; ++i) {
    const auto started = std::chrono::steady_clock::now();
    const auto jpeg = grabber.Grab(full.string(), std::chrono::seconds(12), {});
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!jpeg) {
      std::fprintf(stderr, "grab %d gave no picture\n", i + 1);
      return 1;
    }
    grabs.push_back(took);
    std::printf("grab %2d %.3f s (%zu bytes)\n", i + 1, took, jpeg->size());
  }
  const double slowest = *std::max_element(grabs.begin(), grabs.end());
  std::printf("slowest grab: %.3f s (target 0.6 s): %s\n", slowest, slowest <= 0.6 ? "met" : "MISSED");
  return 0;
}
