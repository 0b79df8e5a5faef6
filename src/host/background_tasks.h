#pragma once
// Named background jobs: work started by a request or by start-up that must not hold it up.
// Each job gets the process's stop signal; a failure becomes one line "[name] failed: message".
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace morvanta::host {

class IBackgroundTasks {
 public:
  using Job = std::function<void(std::stop_token)>;
  virtual ~IBackgroundTasks() = default;
  // Starts `job` on its own thread and returns at once. A job that throws prints
  // "[<name>] failed: <message>"; a job that ends by cancellation prints nothing.
  virtual void Run(std::string name, Job job) = 0;
};

class BackgroundTasks final : public IBackgroundTasks {
 public:
  BackgroundTasks() = default;
  ~BackgroundTasks() override;  // stops and joins every job still running
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  void Run(std::string name, Job job) override;
  // Fires the stop signal of every job, running or yet to come.
  void StopAll();
  // Waits until every job started so far has ended.
  void Join();

 private:
  void ReapFinished();
  std::stop_source stopping_;
  std::mutex mutex_;
  struct Entry {
    std::jthread thread;
    bool done = false;
  };
  std::list<Entry> jobs_;
};

}  // namespace morvanta::host
