/*
 * Runs a command to its end, capturing its output and resource use, and turns ffprobe's text into
 * values. Run does the process work, and the other methods build a command line, call Run and
 * parse or pass on its output. Each call stands alone, with no state kept between them.
 */
#include "media_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace morvanta::testing {
namespace {

// ffprobe writes "N/A" for a time it does not know; that and an empty field become no value.
std::optional<double> Number(const std::string& text) {
  if (text.empty() || text == "N/A") return std::nullopt;
  return std::stod(text);
}

}  // namespace

ToolResult MediaTool::Run(const std::vector<std::string>& arguments) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> copy = arguments;
  std::vector<char*> argv;
  for (auto& argument : copy) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Both output streams share one pipe, which interleaves them in the order they are written.
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[1]);
  pid_t pid = 0;
  const auto begun = std::chrono::steady_clock::now();
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  ToolResult result;
  if (spawned != 0) {
    ::close(pipe_ends[0]);
    throw std::runtime_error("cannot run " + arguments.front());
  }
  char buffer[65536];
  // The pipe is drained before the wait: a child that fills it would block, and waiting first
  // would then never end. End of file can arrive because the parent has already closed its own
  // write end.
  while (true) {
    const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
    if (got > 0) result.output.append(buffer, static_cast<std::size_t>(got));
    else if (got == 0 || errno != EINTR) break;
  }
  ::close(pipe_ends[0]);
  int status = 0;
  struct rusage usage {};
  // wait4 reaps the child and reports the usage of that child, not the total of all children so
  // far.
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  // Seconds and microseconds are added up for user and system time: 1 s and 250000 us count as
  // 1.25.
  result.cpu_seconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                       usage.ru_stime.tv_usec / 1e6;
  // Linux gives ru_maxrss in kilobytes.
  result.peak_kb = usage.ru_maxrss;
  return result;
}

std::vector<ProbedPacket> MediaTool::Packets(const std::filesystem::path& path, const std::string& select) {
  std::vector<std::string> arguments = {"ffprobe", "-v", "error"};
  if (!select.empty()) arguments.insert(arguments.end(), {"-select_streams", select});
  // "p=0" drops the section name, leaving lines such as "0,0.100000,N/A,0.100000,K__". That one
  // becomes stream 0, pts 0.1, no dts, duration 0.1 and a key packet.
  arguments.insert(arguments.end(), {"-show_entries", "packet=stream_index,pts_time,dts_time,duration_time,flags",
                                     "-of", "csv=p=0", path.string()});
  const ToolResult result = Run(arguments);
  if (result.exit_code != 0) throw std::runtime_error("ffprobe failed: " + result.output);
  std::vector<ProbedPacket> packets;
  std::istringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, ',')) fields.push_back(cell);
    // Lines with too few fields, such as blank ones, are skipped.
    if (fields.size() < 5) continue;
    ProbedPacket packet;
    packet.stream = std::stoi(fields[0]);
    packet.pts = Number(fields[1]);
    packet.dts = Number(fields[2]);
    packet.duration = Number(fields[3]).value_or(0);
    packet.key = fields[4].find('K') != std::string::npos;
    packets.push_back(packet);
  }
  return packets;
}

std::string MediaTool::StreamEntry(const std::filesystem::path& path, const std::string& select,
                                   const std::string& entry) {
  // These options strip the section wrapper and the key, so the bare value is printed.
  const ToolResult result = Run({"ffprobe", "-v", "error", "-select_streams", select, "-show_entries", "stream=" + entry,
                                 "-of", "default=nw=1:nk=1", path.string()});
  // Several matching streams print a line each, and the first is kept. Without a newline, substr
  // takes the whole output.
  std::string value = result.output.substr(0, result.output.find('\n'));
  return value;
}

std::string MediaTool::DecodeErrors(const std::filesystem::path& path) {
  return Run({"ffmpeg", "-nostdin", "-v", "error", "-i", path.string(), "-f", "null", "-"}).output;
}

}  // namespace morvanta::testing
