// The transcode run against the ffmpeg command at the same settings: H.264 with the "x264" rung
// and AAC stereo at 192 kb/s into an event playlist of MPEG-TS segments. Inputs are 60 s and 180 s
// cuts of a 1080p25 H.264 + AAC file (generated once and cached beside the program). The two jobs
// alternate, three rounds per input, each in a child process; wall time, CPU time and peak RSS
// come from wait4. Both outputs must probe alike.
//
//   transcode_bench [cache folder]
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "media/encode_run.h"
#include "support/media_tool.h"

namespace {

namespace fs = std::filesystem;
using morvanta::testing::MediaTool;

// These options feed the plan in Child. Command spells out the same encoder, preset and bit rate
// itself, so a change here has to be repeated there or the two jobs no longer do equal work.
const std::vector<std::string> kX264 = {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "3M"};

// The status starts at -1, so a Usage that was never filled in does not look like a successful
// job.
struct Usage {
  double wall = 0, cpu = 0;
  long peak_kb = 0;
  int status = -1;
};

// Runs `arguments` in a child process and measures it.
Usage Measure(const std::vector<std::string>& arguments) {
  const auto result = MediaTool::Run(arguments);
  // A failure is printed but still returned with its times; main collects the status and carries
  // on with the remaining rounds.
  if (result.exit_code != 0) std::fprintf(stderr, "%s failed: %s\n", arguments[0].c_str(), result.output.c_str());
  return {result.wall_seconds, result.cpu_seconds, result.peak_kb, result.exit_code};
}

// ffmpeg writes under a temporary name and the file is renamed only after success, so an
// interrupted run leaves no partial file that the existence check would later accept. The
// temporary name ends in ".mkv" because ffmpeg picks the container from the ending, and "-y"
// overwrites a leftover one.
void Make(const fs::path& file, const std::vector<std::string>& arguments) {
  if (fs::exists(file)) return;
  const fs::path temporary = file.string() + ".part.mkv";
  std::vector<std::string> all = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  all.push_back(temporary.string());
  std::printf("generating %s\n", file.filename().c_str());
  std::fflush(stdout);
  const auto made = MediaTool::Run(all);
  if (made.exit_code != 0) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", made.output.c_str());
    // Without an input there is nothing to compare, so the program stops with 2, distinct from the
    // 1 that main returns for failed or differing jobs.
    std::exit(2);
  }
  fs::rename(temporary, file);
}

// The 1080p25 source (about 6 Mb/s H.264, AAC stereo, Matroska) and its cuts.
fs::path Source(const fs::path& cache, int seconds) {
  // The whole file has to exist before a cut can be made, since the cut is a stream copy of its
  // beginning. Copying keeps the encoded frames identical, so the inputs differ in length and not
  // in content.
  const fs::path whole = cache / "bench-1080p25-180s.mkv";
  Make(whole, {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=180", "-f", "lavfi", "-i",
               "sine=frequency=440:duration=180", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "6M", "-maxrate",
               "6M", "-bufsize", "12M", "-g", "50", "-c:a", "aac", "-b:a", "160k", "-ac", "2"});
  if (seconds >= 180) return whole;
  const fs::path cut = cache / ("bench-1080p25-" + std::to_string(seconds) + "s.mkv");
  Make(cut, {"-i", whole.string(), "-t", std::to_string(seconds), "-c", "copy"});
  return cut;
}

// At 25 frames per second a key frame interval of 75 is 3 s, which equals the segment length.
// Scene-cut key frames are turned off, so the key frames stay on that grid and segments can start
// on them.
std::vector<std::string> Command(const fs::path& source, const fs::path& folder) {
  return {"ffmpeg", "-nostdin", "-v", "error", "-y", "-fflags", "+genpts+discardcorrupt", "-i", source.string(),
          "-map", "0:v:0", "-map", "0:a:0", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "3M", "-g", "75",
          "-keyint_min", "75", "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k", "-ac", "2",
          "-max_delay", "700000", "-f", "hls", "-hls_time", "3", "-hls_init_time", "1", "-hls_list_size", "0",
          "-hls_flags", "append_list", "-hls_playlist_type", "event", "-hls_allow_cache", "1",
          "-hls_segment_filename", (folder / "seg%05d.ts").string(), (folder / "stream.m3u8").string()};
}

// The child: one transcode run of `source` into `folder`; exits 0 when it ended with the source.
int Child(const std::string& source, const std::string& folder) {
  using namespace morvanta::media;
  EncodePlan plan;
  plan.output.url = source;
  plan.output.session_directory = folder;
  plan.output.segment_type = "mpegts";
  plan.video = EncoderRung::From(kX264);
  auto run = EncodeRun::Begin(plan);
  while (!run->HasExited()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // EndOfStream is the successful outcome here, although it is reported through the error value;
  // any other value means that the run stopped early or went wrong.
  if (run->Error().failure != FFmpegFailure::EndOfStream) {
    std::fprintf(stderr, "run failed: %s\n%s\n", run->Error().detail.c_str(), run->RecentOutput().c_str());
    return 1;
  }
  return 0;
}

// What a player would see of an output: codecs, size, format, channels, rate and duration.
std::string Probe(const fs::path& playlist) {
  // The text is compared as a whole by main, so both outputs must be probed with the same entries
  // and the same format.
  const auto result = MediaTool::Run({"ffprobe", "-v", "error", "-show_entries",
                                      "stream=codec_name,profile,width,height,pix_fmt,channels,sample_rate",
                                      "-of", "compact=p=0", playlist.string()});
  return result.output;
}

double Duration(const fs::path& playlist) {
  const auto result = MediaTool::Run(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", playlist.string()});
  // Text that does not start with a number gives 0, so a failed probe shows up as a duration of 0
  // s.
  return std::atof(result.output.c_str());
}

// Takes a copy, because sorting would disturb the order of the rounds. The list must not be empty;
// with three rounds index 1 is the middle value, and an even count would give the upper of the two
// middle ones.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Measure starts this same program again with "--child", so the encode's CPU time and peak
  // memory belong to a process of its own, as ffmpeg's do.
  if (argc == 4 && std::string(argv[1]) == "--child") return Child(argv[2], argv[3]);
  // The link gives the full path of the running program, which serves both to find the default
  // cache folder and to start the child, whatever the current folder is.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path cache = argc > 1 ? fs::path(argv[1]) : self.parent_path() / "bench-media";
  fs::create_directories(cache);
  // The process id keeps the output of two benches running at once apart.
  const fs::path work = fs::temp_directory_path() / ("transcode-bench-" + std::to_string(::getpid()));

  long ours_peak[2] = {0, 0};
  bool alike = true, failed = false;
  int input = 0;
  // The short input must come first: the growth below subtracts ours_peak[0] (60 s) from
  // ours_peak[1] (180 s).
  for (const int seconds : {60, 180}) {
    const fs::path source = Source(cache, seconds);
    std::vector<double> our_wall, our_cpu, their_wall, their_cpu;
    long our_peak = 0, their_peak = 0;
    for (int round = 0; round < 3; ++round) {
      // Each round starts with empty folders. The "append_list" flag continues a playlist that is
      // already there, so leftovers would change the work and the output.
      fs::remove_all(work);
      const fs::path ours = work / "ours", theirs = work / "theirs";
      fs::create_directories(ours);
      fs::create_directories(theirs);
      const Usage a = Measure({self.string(), "--child", source.string(), ours.string()});
      const Usage b = Measure(Command(source, theirs));
      failed = failed || a.status != 0 || b.status != 0;
      our_wall.push_back(a.wall);
      our_cpu.push_back(a.cpu);
      our_peak = std::max(our_peak, a.peak_kb);
      their_wall.push_back(b.wall);
      their_cpu.push_back(b.cpu);
      their_peak = std::max(their_peak, b.peak_kb);
      // Probing once per input is enough for the comparison, as the settings are the same in each
      // round, and it happens after both jobs have been measured.
      if (round == 0) {
        const std::string p = Probe(ours / "stream.m3u8"), q = Probe(theirs / "stream.m3u8");
        const double d = Duration(ours / "stream.m3u8"), e = Duration(theirs / "stream.m3u8");
        // The stream descriptions must match exactly, while the durations may differ by up to 0.2
        // s.
        if (p != q || std::abs(d - e) > 0.2) {
          alike = false;
          std::printf("outputs differ:\n ours   %s (%.2f s)\n theirs %s (%.2f s)\n", p.c_str(), d, q.c_str(), e);
        }
      }
      std::printf("%3d s round %d: ours %.2f s wall %.2f s cpu %ld MB | ffmpeg %.2f s wall %.2f s cpu %ld MB\n",
                  seconds, round + 1, a.wall, a.cpu, a.peak_kb / 1024, b.wall, b.cpu, b.peak_kb / 1024);
      std::fflush(stdout);
    }
    // Medians keep one disturbed round from deciding the result: 10, 11 and 19 s against 10, 10
    // and 10 s give 11 / 10 = 1.100.
    const double ratio = Median(our_wall) / Median(their_wall);
    std::printf("%3d s median: ours %.2f s wall %.2f s cpu, ffmpeg %.2f s wall %.2f s cpu; wall ratio %.3f "
                "(target <= 1.05); peak RSS ours %ld MB, ffmpeg %ld MB\n",
                seconds, Median(our_wall), Median(our_cpu), Median(their_wall), Median(their_cpu), ratio,
                our_peak / 1024, their_peak / 1024);
    ours_peak[input++] = our_peak;
  }
  fs::remove_all(work);
  const long growth = (ours_peak[1] - ours_peak[0]) / 1024;
  std::printf("peak RSS 180 s - 60 s: %ld MB (target <= 16 MB); outputs %s%s\n", growth,
              alike ? "probe alike" : "DIFFER", failed ? "; a job FAILED" : "");
  // The speed and memory targets are printed only; the exit status reflects failed jobs and
  // differing outputs.
  return alike && !failed ? 0 : 1;
}
