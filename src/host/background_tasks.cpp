/*
 * Runs each job on its own thread and tracks it in a list guarded by one mutex. An ending job
 * marks its entry done; the next Run joins and erases such entries, and Join collects the rest.
 */
#include "host/background_tasks.h"

#include <exception>

#include "host/cancellation.h"
#include "host/log.h"

namespace morvanta::host {

BackgroundTasks::~BackgroundTasks() {
  StopAll();
  Join();
}

void BackgroundTasks::Run(std::string name, Job job) {
  std::lock_guard lock(mutex_);
  ReapFinished();
  auto& entry = jobs_.emplace_back();
  auto token = stopping_.get_token();
  // The mutex is still held here, so a quick job cannot be marked done before its thread is
  // stored.
  entry.thread = std::jthread([this, &entry, name = std::move(name), job = std::move(job), token] {
    try {
      job(token);
    } catch (const OperationCancelled&) {
    } catch (const std::exception& e) {
      LogLine("[" + name + "] failed: " + e.what());
    } catch (...) {
      LogLine("[" + name + "] failed: unknown failure");
    }
    std::lock_guard done_lock(mutex_);
    entry.done = true;
  });
}

void BackgroundTasks::ReapFinished() {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->done) {
      it->thread.join();
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
}

void BackgroundTasks::StopAll() { stopping_.request_stop(); }

void BackgroundTasks::Join() {
  std::list<Entry> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(jobs_);
  }
  // Joined without the lock, which ending jobs need; the swap left their entries at the same
  // addresses.
  for (auto& entry : taken)
    if (entry.thread.joinable()) entry.thread.join();
}

}  // namespace morvanta::host
