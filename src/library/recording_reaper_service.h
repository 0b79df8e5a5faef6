#pragma once
// Keeps recordings moving without any request: at start it closes what an earlier process left
// open and applies retention, then every 60 s lets the recording manager close captures that
// ended, stalled or ran out of time and apply retention again; at stop it stops every capture.
#include <chrono>
#include <stop_token>
#include <thread>

#include "host/clock.h"
#include "host/hosted_service.h"
#include "library/recordings.h"

namespace morvanta::library {

class RecordingReaperService final : public host::IHostedService {
 public:
  static constexpr std::chrono::seconds kPeriod{60};

  RecordingReaperService(IRecordings& recordings, host::IClock& clock) : recordings_(recordings), clock_(clock) {}
  ~RecordingReaperService() override;

  // Reconciles the earlier process's rows (a failure is printed, "[recording] could not check
  // earlier recordings: <message>", and start-up goes on), then starts the loop. Returns after the
  // reconcile.
  void Start() override;
  // Ends the loop, then stops every capture.
  void Stop() override;

  // The loop, until `stop` fires: a reap every 60 s on the clock, the first 60 s after it began.
  // A failing reap is printed ("[recording] a recording reaper pass failed: <message>") and the
  // next one runs on time.
  void Execute(std::stop_token stop);

 private:
  IRecordings& recordings_;
  host::IClock& clock_;
  std::jthread thread_;
  bool started_ = false;
};

}  // namespace morvanta::library
