#pragma once
// Keeps the download queue moving without a request from the front end: at start it puts back
// what an earlier process left running, then pumps every 2 s on the injectable clock and puts
// failed downloads back in the queue every 30th pump; at stop it stops every running download.
#include <chrono>
#include <stop_token>
#include <thread>

#include "host/clock.h"
#include "host/hosted_service.h"
#include "library/downloads.h"

namespace morvanta::library {

class DownloadService final : public host::IHostedService {
 public:
  static constexpr std::chrono::seconds kPeriod{2};
  static constexpr std::chrono::seconds kRetryEvery{60};

  DownloadService(IDownloads& downloads, host::IClock& clock);
  ~DownloadService() override;

  // Reconciles, then starts the loop on its own thread.
  void Start() override;
  // Ends the loop, then stops every running download (each goes back to "waiting").
  void Stop() override;

  // Queues again the rows left "running"; prints how many. A failure is printed, never thrown.
  void Reconcile();
  // The loop until `stop` fires. Ticks never pile up: a tick missed during a long pass comes
  // once, as soon as the pass ends. A failing pass is printed ("[download] a pass of the queue
  // failed: <message>") and the next one runs on time.
  void Execute(std::stop_token stop);

 private:
  IDownloads& downloads_;
  host::IClock& clock_;
  std::jthread thread_;
};

}  // namespace morvanta::library
