/*
 * Supplies the benchmark's videos: a ten-minute source encoded once with ffmpeg and a one-minute
 * cut of it, both kept beside the program and reused when present.
 */
#include "bench_sources.h"

#include <cstdio>
#include <cstdlib>

#include "media_tool.h"

namespace morvanta::testing {

namespace fs = std::filesystem;

// Found through the running program's own path, so the current directory does not matter.
fs::path BenchSources::Folder() {
  const fs::path folder = fs::read_symlink("/proc/self/exe").parent_path() / "remux-bench-media";
  fs::create_directories(folder);
  return folder;
}

fs::path BenchSources::TenMinutes1080p(bool whole) {
  const fs::path full = Folder() / "ten-minutes-1080p.mkv";
  if (!fs::exists(full)) {
    std::printf("making the 10-minute source once (a few minutes)...\n");
    std::fflush(stdout);
    // Encoded under another name and renamed when done, so an interrupted run leaves nothing that
    // the check above would take for a finished source.
    const fs::path temporary = Folder() / "making.mkv";
    const auto made = MediaTool::Run(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=600",
         "-f", "lavfi", "-i", "sine=frequency=440:duration=600", "-c:v", "libx264", "-preset", "ultrafast", "-b:v",
         "6M", "-maxrate", "6M", "-bufsize", "12M", "-g", "50", "-c:a", "aac", "-ac", "2", "-b:a", "128k",
         temporary.string()});
    if (made.exit_code != 0) {
      std::fprintf(stderr, "ffmpeg failed: %s\n", made.output.c_str());
      std::exit(1);
    }
    fs::rename(temporary, full);
  }
  if (whole) return full;
  const fs::path cut = Folder() / "one-minute-1080p.mkv";
  if (!fs::exists(cut))
    MediaTool::Run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", full.string(), "-t", "60", "-c", "copy", cut.string()});
  return cut;
}

}  // namespace morvanta::testing
