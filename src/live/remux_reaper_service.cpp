/*
 * Runs the session reaper on its own thread: orphans are purged before the thread begins, and Stop
 * joins it before stopping the sessions, so no pass overlaps that.
 */
#include "live/remux_reaper_service.h"

#include <exception>

#include "host/cancellation.h"
#include "host/log.h"
#include "host/periodic_timer.h"

namespace morvanta::live {

RemuxReaperService::~RemuxReaperService() {
  loop_.request_stop();
  // Not joinable when Start never ran or Stop has already joined.
  if (loop_.joinable()) loop_.join();
}

void RemuxReaperService::Start() {
  sessions_.PurgeOrphanDirectories();
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void RemuxReaperService::Stop() {
  loop_.request_stop();
  if (loop_.joinable()) loop_.join();
  sessions_.StopAll();
}

void RemuxReaperService::Loop(std::stop_token stop) {
  host::PeriodicTimer timer(clock_, kInterval);
  while (timer.WaitForNextTick(stop)) {
    if (!host::RunPass(stop, "[remux] a session reaper pass failed: ", [&] { sessions_.Reap(); })) return;
  }
}

}  // namespace morvanta::live
