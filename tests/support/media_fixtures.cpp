/*
 * Builds ffmpeg command lines for test media, runs them at first need and keeps the results in a
 * cache folder. Single files pass through File and HLS folders through HlsOutput; both look for a
 * finished target first, generate under a temporary name, then rename it into place. A finished
 * name therefore never shows a half-written result, even with several processes sharing the
 * folder. Within one process, mutexes keep threads from generating the same thing twice.
 */
#include "media_fixtures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <string>
#include <vector>

extern char** environ;

namespace morvanta::testing {
namespace {

namespace fs = std::filesystem;

// Worked out once per process. If the path of the running binary cannot be read, the system's
// temporary folder serves as the base.
fs::path CacheFolder() {
  static const fs::path folder = [] {
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    fs::path base = error ? fs::temp_directory_path() : exe.parent_path();
    fs::path made = base / "media-fixtures";
    fs::create_directories(made);
    return made;
  }();
  return folder;
}

std::string Hash(const std::vector<std::string>& arguments) {
  std::string joined;
  // The separator keeps argument boundaries in the hash: {"ab", "c"} and {"a", "bc"} would
  // otherwise join to the same text.
  for (const auto& argument : arguments) joined += argument + '\x1f';
  std::ostringstream out;
  out << std::hex << std::hash<std::string>{}(joined);
  return out.str();
}

// Runs ffmpeg with `arguments`; throws with its output when it fails.
void RunFfmpeg(const std::vector<std::string>& arguments, const fs::path& log) {
  // -nostdin keeps ffmpeg from reading the test's input, and -y lets it overwrite a leftover
  // temporary file instead of refusing.
  std::vector<std::string> all = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Errors go to a log file, so a failure can be reported with ffmpeg's own words. The callers
  // delete the log after success, so a failed run leaves it in the cache folder.
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot run ffmpeg");
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    throw std::runtime_error("ffmpeg failed: " + text);
  }
}

// The process id separates processes that build the same fixture at once; threads of one process
// share the name and rely on the callers' mutexes.
std::string Unique() { return ".tmp" + std::to_string(::getpid()); }

// One file: `arguments` end with the output, written as "{out}".
fs::path File(const std::string& name, const std::string& extension, std::vector<std::string> arguments) {
  // One lock for all names: a second thread asking for the same fixture waits, then finds it
  // finished.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // The hash must be taken while the output is still written as "{out}". Hashing the temporary
  // path, which holds the process id, would give each process its own target.
  const fs::path target = CacheFolder() / (name + "-" + Hash(arguments) + extension);
  if (fs::exists(target)) return target;
  // The extension stays last, as in "hevc8.tmp1234.mkv", because ffmpeg picks the container from
  // it. Being in the same folder keeps the rename on one file system.
  const fs::path temporary = CacheFolder() / (name + Unique() + extension);
  for (auto& argument : arguments)
    if (argument == "{out}") argument = temporary.string();
  RunFfmpeg(arguments, CacheFolder() / (name + Unique() + ".log"));
  fs::rename(temporary, target);  // atomic: a concurrent process may have done the same
  fs::remove(CacheFolder() / (name + Unique() + ".log"));
  return target;
}

const std::vector<std::string> kVideo = {"-f", "lavfi", "-i", "testsrc2=size=128x72:rate=10:duration=1"};
std::vector<std::string> Sine(int frequency) {
  return {"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(frequency) + ":duration=1"};
}
// Order matters to the callers: ffmpeg numbers inputs as they appear, and options apply to the
// input or output that follows them.
std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A subtitle file of the cache folder, written once under `name`.
fs::path CueFile(const std::string& name, std::string_view cues) {
  // The name carries no hash, so an existing file is returned whatever `cues` holds. Changed cues
  // need a new name or a cleared cache.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const fs::path file = CacheFolder() / (name + ".srt");
  if (!fs::exists(file)) {
    const fs::path temporary = CacheFolder() / (name + Unique() + ".srt");
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
    // closed before the rename.
    std::ofstream(temporary) << cues;
    fs::rename(temporary, file);
  }
  return file;
}

fs::path SubtitleFile() { return CueFile("cue", "1\n00:00:00,000 --> 00:00:00,800\nHello\n\n"); }

// An HLS folder of `seconds` one-second segments, "seg<n>.ts" and "index.m3u8" (no end tag),
// and "broken.m3u8" whose segments do not exist.
fs::path HlsOutput(const std::string& name, int seconds) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const std::string duration = std::to_string(seconds);
  // The list stops at an option still waiting for its value. The paths are added after hashing,
  // since they hold the process id. A key frame every 10 frames at 10 frames per second lets each
  // segment be cut at one second, and a list size of 0 keeps all segments in the index.
  const std::vector<std::string> arguments = {
      "-f", "lavfi", "-i", "testsrc2=size=128x72:rate=10:duration=" + duration, "-f", "lavfi", "-i",
      "sine=frequency=440:duration=" + duration, "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-c:a", "aac",
      "-ac", "2", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0", "-hls_flags", "omit_endlist",
      "-hls_segment_filename"};
  const fs::path target = CacheFolder() / (name + "-" + Hash(arguments));
  if (fs::exists(target)) return target;
  const fs::path temporary = CacheFolder() / (name + Unique());
  // A folder left by an earlier process with the same id could hold stale segments.
  fs::remove_all(temporary);
  fs::create_directories(temporary);
  std::vector<std::string> all = arguments;
  all.push_back((temporary / "seg%d.ts").string());
  all.push_back((temporary / "index.m3u8").string());
  RunFfmpeg(all, CacheFolder() / (name + Unique() + ".log"));
  fs::remove(CacheFolder() / (name + Unique() + ".log"));
  std::ofstream(temporary / "broken.m3u8")
      << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
         "#EXTINF:1.0,\ngone0.ts\n#EXTINF:1.0,\ngone1.ts\n#EXT-X-ENDLIST\n";
  std::error_code error;
  // Unlike a file, a folder cannot be renamed over one that has content, so losing the race shows
  // up here as an error.
  fs::rename(temporary, target, error);
  if (error) fs::remove_all(temporary);  // another process published it first
  return target;
}

}  // namespace

fs::path MediaFixtures::H264AacSubripMkv() {
  // Inputs are numbered 0 for the picture, 1 and 2 for the tones and 3 for the subtitles. The
  // filter widens tone 2 to 5.1, and "-ac:a:0" limits the stereo setting to the first audio
  // stream.
  return File("h264_aac_subrip", ".mkv",
              Join({kVideo, Sine(440), Sine(220), {"-i", SubtitleFile().string()},
                    {"-filter_complex", "[2:a]aformat=channel_layouts=5.1[wide]", "-map", "0:v", "-map", "1:a",
                     "-map", "[wide]", "-map", "3:s", "-c:v", "libx264", "-preset", "ultrafast", "-c:a:0", "aac",
                     "-ac:a:0", "2", "-c:a:1", "eac3", "-c:s", "srt", "-metadata:s:a:0", "language=eng",
                     "-metadata:s:a:0", "title=Main", "-metadata:s:s:0", "language=fre", "-metadata:s:s:0",
                     "title=Forced", "{out}"}}));
}

fs::path MediaFixtures::SubtitledFilmMkv() {
  // The first cue's start must agree with kFilmFirstCueSeconds.
  const fs::path cues = CueFile("film-cues", "1\n00:00:02,000 --> 00:00:04,000\nFirst words\n\n"
                                             "2\n00:00:07,000 --> 00:00:09,000\nLater words\n\n");
  // 25 frames per second with "-g 25" gives the key frame every second that the header promises.
  return File("subtitled_film", ".mkv",
              {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=12", "-f", "lavfi", "-i",
               "sine=frequency=440:duration=12", "-i", cues.string(), "-map", "0:v", "-map", "1:a", "-map", "2:s",
               "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac", "-ac",
               "2", "-c:s", "srt", "-metadata:s:s:0", "language=eng", "{out}"});
}

fs::path MediaFixtures::Hevc8Mkv() {
  return File("hevc8", ".mkv",
              Join({kVideo, Sine(440),
                    {"-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-x265-params", "log-level=error",
                     "-c:a", "aac", "-ac", "1", "{out}"}}));
}

// The pixel format yuv420p10le is what makes this 10-bit; Hevc8Mkv differs in using yuv420p.
fs::path MediaFixtures::Hevc10Mp4() {
  return File("hevc10", ".mp4",
              Join({{"-f", "lavfi", "-i", "testsrc2=size=160x96:rate=10:duration=1"}, Sine(440),
                    {"-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p10le", "-x265-params",
                     "log-level=error", "-c:a", "aac", "-ac", "2", "{out}"}}));
}

fs::path MediaFixtures::Mpeg2Ac3Ts() {
  return File("mpeg2_ac3", ".ts",
              Join({kVideo, Sine(440),
                    {"-c:v", "mpeg2video", "-c:a", "ac3", "-ac", "2", "-metadata:s:a:0", "language=spa", "{out}"}}));
}

fs::path MediaFixtures::MovTextMp4() {
  return File("mov_text", ".mp4",
              Join({kVideo, Sine(440), {"-i", SubtitleFile().string()},
                    {"-map", "0:v", "-map", "1:a", "-map", "2:s", "-c:v", "libx264", "-preset", "ultrafast", "-c:a",
                     "aac", "-ac", "2", "-c:s", "mov_text", "-metadata:s:s:0", "language=ita", "{out}"}}));
}

fs::path MediaFixtures::AudioOnlyMp3() {
  return File("audio_only", ".mp3", Join({Sine(440), {"-c:a", "libmp3lame", "-ac", "1", "{out}"}}));
}

fs::path MediaFixtures::HlsFolder() { return HlsOutput("hls", 4); }

// PacedStreamServer reads "seg0.ts" to "seg11.ts" from here, so the count of 12 must not shrink.
fs::path MediaFixtures::LiveSegmentsFolder() { return HlsOutput("live-hls", 12); }

fs::path MediaFixtures::LongLiveSegmentsFolder() { return HlsOutput("long-live-hls", 60); }

// An argument is replaced when it equals "{out}" exactly, not when it merely contains it. Without
// one, the final rename finds no temporary file and throws.
fs::path MediaFixtures::Make(const std::string& name, const std::string& extension,
                            std::vector<std::string> arguments) {
  return File(name, extension, std::move(arguments));
}

}  // namespace morvanta::testing
