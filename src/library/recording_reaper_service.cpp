/*
 * Runs the recording manager's upkeep on a background thread between Start and Stop. Start
 * finishes its reconcile before the thread exists, and Stop joins the thread before it stops the
 * captures, so neither step overlaps a reap from this loop. The started flag is a plain bool, so
 * Start and Stop must not run at the same time.
 */
#include "library/recording_reaper_service.h"

#include <exception>
#include <string>

#include "host/cancellation.h"
#include "host/log.h"
#include "host/periodic_timer.h"

namespace morvanta::library {

RecordingReaperService::~RecordingReaperService() {
  // Covers destruction without Stop: the loop ends here, but captures are not stopped.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void RecordingReaperService::Start() {
  if (started_) return;
  started_ = true;
  try {
    recordings_.Reconcile({});
  } catch (const host::OperationCancelled&) {
  } catch (const std::exception& e) {
    host::LogLine(std::string("[recording] could not check earlier recordings: ") + e.what());
  }
  thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

void RecordingReaperService::Stop() {
  if (!started_) return;
  started_ = false;
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  try {
    recordings_.StopAll({});
  } catch (const std::exception& e) {
    host::LogLine(std::string("[recording] could not stop every recording: ") + e.what());
  }
}

void RecordingReaperService::Execute(std::stop_token stop) {
  host::PeriodicTimer timer(clock_, kPeriod);
  while (timer.WaitForNextTick(stop)) {
    if (!host::RunPass(stop, "[recording] a recording reaper pass failed: ", [&] { recordings_.Reap(stop); })) return;
  }
}

}  // namespace morvanta::library
