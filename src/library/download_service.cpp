/*
 * Drives the download queue from one background thread. Start tidies up before it starts the loop,
 * so the tidy-up meets no run of that loop; the loop pumps on each tick and also retries failed
 * rows once enough ticks have added up. Stop ends the loop before it stops the runs, so no pass of
 * the loop can start a new one in between.
 */
#include "library/download_service.h"

#include <exception>
#include <string>

#include "host/cancellation.h"
#include "host/log.h"
#include "host/periodic_timer.h"

namespace morvanta::library {

DownloadService::DownloadService(IDownloads& downloads, host::IClock& clock) : downloads_(downloads), clock_(clock) {}

DownloadService::~DownloadService() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void DownloadService::Start() {
  Reconcile();
  thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

void DownloadService::Stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  downloads_.StopAll();
}

void DownloadService::Reconcile() {
  try {
    const int queued = downloads_.Reconcile({});
    if (queued > 0) host::LogLine("[download] " + std::to_string(queued) + " unfinished download(s) queued again");
  } catch (const host::OperationCancelled&) {
  } catch (const std::exception& e) {
    host::LogLine(std::string("[download] could not check earlier downloads: ") + e.what());
  }
}

void DownloadService::Execute(std::stop_token stop) {
  using std::chrono::milliseconds;
  host::PeriodicTimer timer(clock_, kPeriod);
  milliseconds since_retry{0};
  while (timer.WaitForNextTick(stop)) {
    since_retry += kPeriod;
    // Ticks are counted, not clock time: 30 ticks of 2 s reach the 60 s.
    const bool retry = since_retry >= kRetryEvery;
    if (retry) since_retry = milliseconds(0);
    const bool goes_on = host::RunPass(stop, "[download] a pass of the queue failed: ", [&] {
      downloads_.Pump(stop);
      if (retry) downloads_.RetryFailed(stop);
    });
    if (!goes_on) return;
  }
}

}  // namespace morvanta::library
