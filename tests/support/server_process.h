#pragma once
// Runs the back-end executable as a child process for end-to-end tests: with a given data
// folder, port and environment, working in the folder that holds the data folder, its standard
// output captured line by line.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morvanta::testing {

class ServerProcess {
 public:
  struct Options {
    std::filesystem::path data_dir;
    std::vector<std::string> arguments;           // e.g. {"--port", "9000"}
    std::map<std::string, std::string> environment;  // added to (or replacing) the current one
    bool merge_stderr = false;                    // standard error lines are captured too
    std::optional<int> descriptor_limit;          // started under "ulimit -n" (soft and hard)
  };
  explicit ServerProcess(Options options);
  ~ServerProcess();  // kills the process when it still runs
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until a line starting with `prefix` has been printed; returns it, or none on time-out
  // or when the process ended first.
  std::optional<std::string> WaitForLine(const std::string& prefix,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends `signal` and waits for the exit; returns the exit status, or -1 on time-out or when
  // the process ended by a signal.
  int Stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<std::string> Lines();
  // Waits until GET /health on `port` answers (the start-up lines come just before the bind).
  bool WaitUntilServing(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  int Pid() const { return pid_; }

 private:
  void ReadOutput();
  int pid_ = -1;
  int out_fd_ = -1;
  bool exited_ = false;
  std::mutex mutex_;
  std::condition_variable printed_;  // a line arrived or the output closed
  std::vector<std::string> lines_;
  bool closed_ = false;
  std::thread reader_;
};

}  // namespace morvanta::testing
