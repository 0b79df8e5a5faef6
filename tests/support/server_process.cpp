/*
 * Spawns the server with its output tied to a pipe and lets a reader thread split that output into
 * lines. The reader and the waiting methods share lines_ and closed_ under mutex_, and printed_
 * wakes WaitForLine on each change. The end of the pipe's data, which comes once its write ends
 * are closed, is what sets closed_ and lets the reader finish. The child is reaped either by Stop
 * or by the destructor, and exited_ records that Stop has done so.
 */
#include "server_process.h"

#include "loopback_http_client.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace morvanta::testing {

#ifndef MORVANTA_BINARY
#error "MORVANTA_BINARY must name the back-end executable"
#endif

namespace {

// The nearest existing folder above the data folder: the test's own temporary folder, so that
// whatever the server makes of a relative path stays inside it.
std::filesystem::path WorkingFolderFor(const std::filesystem::path& data_dir) {
  // For /t/a/b/data with b missing, the walk goes from /t/a/b to /t/a. It stops at the root, and
  // the error code keeps a failed check from throwing.
  std::filesystem::path folder = std::filesystem::absolute(data_dir).parent_path();
  std::error_code error;
  while (folder.has_relative_path() && !std::filesystem::is_directory(folder, error)) folder = folder.parent_path();
  return folder;
}

}  // namespace

ServerProcess::ServerProcess(Options options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // The test runner's own values for these two must not leak into the child; a test can still set
  // them through its options, which are applied last.
  env.erase("RADO_DEV");
  env.erase("RADO_TRACE");
  env["RADO_DATA_DIR"] = options.data_dir.string();
  for (const auto& [k, v] : options.environment) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // The pointers refer into env_strings, which must not grow from here on, as a reallocation could
  // move the strings.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> args{MORVANTA_BINARY};
  // The shell receives the binary as $0 and the server's arguments as $@. Its exec keeps the
  // process id, so signals sent to pid_ reach the server itself.
  if (options.descriptor_limit)
    args = {"/bin/sh", "-c", "ulimit -n " + std::to_string(*options.descriptor_limit) + " && exec \"$0\" \"$@\"",
            MORVANTA_BINARY};
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  // Close-on-exec drops the child's original pipe ends, while the copies made by dup2 stay open.
  // The parent closes its own write end after the spawn; otherwise the reader would never see the
  // end of the output.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  if (options.merge_stderr) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  const std::filesystem::path working_folder = WorkingFolderFor(options.data_dir);
  posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());
  // The child starts with no signal blocked, whatever this test thread had.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  int rc = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe_fds[1]);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error(std::string("cannot start the server: ") + std::strerror(rc));
  }
  out_fd_ = pipe_fds[0];
  reader_ = std::thread([this] { ReadOutput(); });
}

ServerProcess::~ServerProcess() {
  // A process already reaped must not be signalled, because its id may belong to another by now.
  // The kill comes before the join, since the reader runs until the output closes, and the
  // descriptor is closed after the reader has stopped using it.
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
}

void ServerProcess::ReadOutput() {
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    // Reads need not match lines: "ab\ncd" stores "ab" and keeps "cd" until its line end arrives.
    while ((end = pending.find('\n')) != std::string::npos) {
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(pending.substr(0, end));
      }
      printed_.notify_all();
      pending.erase(0, end + 1);
    }
  }
  {
    std::lock_guard lock(mutex_);
    // A last line without a line end is kept too.
    if (!pending.empty()) lines_.push_back(pending);
    closed_ = true;
  }
  printed_.notify_all();
}

std::optional<std::string> ServerProcess::WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  std::size_t seen = 0;
  for (;;) {
    for (; seen < lines_.size(); ++seen)
      if (lines_[seen].rfind(prefix, 0) == 0) return lines_[seen];
    // Checked after the scan, so a line printed just before the output closed is still found.
    if (closed_) return std::nullopt;
    // Woken as each line arrives, so a caller can act on a line at once.
    if (printed_.wait_until(lock, deadline) == std::cv_status::timeout && seen == lines_.size()) return std::nullopt;
  }
}

int ServerProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  if (exited_) return -1;
  ::kill(pid_, signal);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    // With WNOHANG, waitpid returns 0 while the child runs. On a time-out exited_ stays false,
    // which leaves the destructor to kill the process.
    if (done == pid_) {
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

bool ServerProcess::WaitUntilServing(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (SendHttp(port, {.target = "/health", .timeout = std::chrono::seconds(2)}).status == 200) return true;
    {
      std::lock_guard lock(mutex_);
      // Closed output is taken as the end of the process, which saves waiting out the time-out.
      if (closed_) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<std::string> ServerProcess::Lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace morvanta::testing
