#include "live/remux_reaper_service.h"

#include <exception>

#include "host/cancellation.h"
#include "host/log.h"

namespace morvanta::live {

RemuxReaperService::~RemuxReaperService() {
  loop_.request_stop();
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
  try {
    while (clock_.SleepFor(kInterval, stop)) sessions_.Reap();
  } catch (const host::OperationCancelled&) {
    // Shutting down.
  } catch (const std::exception& e) {
    host::LogLine(std::string("[remux] the session reaper stopped: ") + e.what());
  }
}

}  // namespace morvanta::live
