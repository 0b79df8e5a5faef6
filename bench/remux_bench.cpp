// The copy run into HLS against the ffmpeg command doing the same copy, on a 10-minute 1080p
// H.264 + AAC Matroska file (made once with the ffmpeg command and kept beside this program), and
// the copy run's peak memory on that file against a 1-minute cut of it. Each job runs in a child
// process; wall time, CPU time and peak RSS come from wait4. Three alternating rounds.
//
//   remux_bench            runs the comparison
//   remux_bench --copy SOURCE FOLDER   (internal) one copy run, in the child

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "media/remux_run.h"
#include "support/bench_sources.h"
#include "support/media_tool.h"

namespace {

namespace fs = std::filesystem;
using morvanta::testing::MediaTool;

// One job in a child process: its exit status, wall and CPU time and peak memory.
morvanta::testing::ToolResult Spawn(const std::vector<std::string>& arguments) { return MediaTool::Run(arguments); }

fs::path Folder() { return morvanta::testing::BenchSources::Folder(); }

// The 10-minute source, made once; and its first minute.
fs::path Source(bool whole) { return morvanta::testing::BenchSources::TenMinutes1080p(whole); }

int CopyInChild(const std::string& source, const std::string& folder) {
  morvanta::media::RemuxPlan plan;
  plan.url = source;
  plan.session_directory = folder;
  plan.segment_type = "mpegts";
  auto run = morvanta::media::RemuxRun::Begin(plan);
  while (!run->HasExited()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int code = run->ExitCode().value_or(1);
  if (code != 0) std::fprintf(stderr, "%s\n", run->RecentOutput().c_str());
  return code;
}

std::vector<std::string> CommandCopy(const fs::path& source, const fs::path& folder) {
  return {"ffmpeg", "-nostdin", "-v", "error", "-fflags", "+genpts+discardcorrupt", "-i", source.string(), "-map",
          "0:v:0", "-map", "0:a:0", "-c", "copy", "-max_delay", "700000", "-f", "hls", "-hls_time", "3",
          "-hls_init_time", "1", "-hls_list_size", "0", "-hls_flags", "append_list", "-hls_playlist_type", "event",
          "-hls_allow_cache", "1", "-hls_segment_filename", (folder / "seg%05d.ts").string(),
          (folder / "stream.m3u8").string()};
}

// What a player sees of an output: its streams and its length.
std::string Shape(const fs::path& playlist) {
  return MediaTool::Run({"ffprobe", "-v", "error", "-show_entries",
                         "stream=codec_name,width,height,channels,sample_rate:format=duration", "-of", "csv=p=0",
                         playlist.string()})
      .output;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--copy") return CopyInChild(argv[2], argv[3]);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path full = Source(true);
  const fs::path cut = Source(false);
  const fs::path work = Folder() / "out";
  std::vector<double> ours_wall, ours_cpu, command_wall, command_cpu;
  long ours_peak = 0, command_peak = 0;
  std::string ours_shape, command_shape;
  for (int round = 0; round < 3; ++round) {
    for (int job = 0; job < 2; ++job) {
      fs::remove_all(work);
      fs::create_directories(work);
      ::sync();  // the previous job's writes reach the disk before this job is timed
      const bool ours = job == 0;
      const auto usage = ours ? Spawn({self, "--copy", full.string(), work.string()}) : Spawn(CommandCopy(full, work));
      if (usage.exit_code != 0) {
        std::fprintf(stderr, "%s copy failed (%d)\n", ours ? "our" : "the command's", usage.exit_code);
        return 1;
      }
      std::printf("round %d %-8s wall %7.2f s  cpu %7.2f s  peak %6.1f MB\n", round + 1, ours ? "ours" : "command",
                  usage.wall_seconds, usage.cpu_seconds, usage.peak_kb / 1024.0);
      std::fflush(stdout);
      (ours ? ours_wall : command_wall).push_back(usage.wall_seconds);
      (ours ? ours_cpu : command_cpu).push_back(usage.cpu_seconds);
      (ours ? ours_peak : command_peak) = std::max(ours ? ours_peak : command_peak, usage.peak_kb);
      if (round == 0) (ours ? ours_shape : command_shape) = Shape(work / "stream.m3u8");
    }
  }
  fs::remove_all(work);
  fs::create_directories(work);
  const auto short_run = Spawn({self, "--copy", cut.string(), work.string()});
  fs::remove_all(work);

  const double speed = Median(command_wall) / Median(ours_wall);
  const double growth_mb = (ours_peak - short_run.peak_kb) / 1024.0;
  std::printf("\nmedian wall: ours %.2f s, command %.2f s -> ours at %.0f %% of the command's speed (target 90 %%): %s\n",
              Median(ours_wall), Median(command_wall), speed * 100, speed >= 0.9 ? "met" : "MISSED");
  std::printf("median cpu: ours %.2f s, command %.2f s\n", Median(ours_cpu), Median(command_cpu));
  std::printf("peak RSS: ours %.1f MB on 10 min, %.1f MB on 1 min (growth %.1f MB, target 8 MB): %s; command %.1f MB\n",
              ours_peak / 1024.0, short_run.peak_kb / 1024.0, growth_mb, growth_mb <= 8 ? "met" : "MISSED",
              command_peak / 1024.0);
  std::printf("outputs probe alike: %s\n", ours_shape == command_shape ? "yes" : "NO");
  if (ours_shape != command_shape) std::printf("ours:\n%s\ncommand:\n%s\n", ours_shape.c_str(), command_shape.c_str());
  return 0;
}
