#include "library/download_service.h"

#include <exception>
#include <string>

#include "host/cancellation.h"
#include "host/log.h"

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
  try {
    auto next_tick = clock_.Now() + kPeriod;
    std::chrono::milliseconds since_retry{0};
    while (true) {
      const auto wait = std::chrono::duration_cast<milliseconds>(next_tick - clock_.Now());
      if (!clock_.SleepFor(std::max(wait, milliseconds(0)), stop) || stop.stop_requested()) return;
      downloads_.Pump(stop);
      since_retry += kPeriod;
      if (since_retry >= kRetryEvery) {
        since_retry = milliseconds(0);
        downloads_.RetryFailed(stop);
      }
      next_tick += kPeriod;
      // A tick that fell during a long pass is delivered once, at once; no more pile up.
      if (const auto now = clock_.Now(); next_tick < now) next_tick = now;
    }
  } catch (const host::OperationCancelled&) {
  } catch (const std::exception& e) {
    host::LogLine(std::string("[download] the queue stopped: ") + e.what());
  }
}

}  // namespace morvanta::library
