#pragma once
// The hosted service that reaps playback sessions: it purges orphan folders once at start, runs a
// reaping pass every 5 minutes on the injectable clock (the first 5 minutes after start, then on
// a fixed period however long a pass takes), and stops every session at shutdown, leaving the
// HLS folder empty.
#include <chrono>
#include <thread>

#include "host/clock.h"
#include "host/hosted_service.h"
#include "live/remux_sessions.h"

namespace morvanta::live {

class RemuxReaperService final : public host::IHostedService {
 public:
  static constexpr std::chrono::minutes kInterval{5};

  RemuxReaperService(IRemuxSessions& sessions, host::IClock& clock) : sessions_(sessions), clock_(clock) {}
  ~RemuxReaperService() override;
  RemuxReaperService(const RemuxReaperService&) = delete;
  RemuxReaperService& operator=(const RemuxReaperService&) = delete;

  // Purges orphan folders, then starts the loop. A pass that fails is logged and the next one
  // runs on time; only Stop ends the loop.
  void Start() override;
  // Ends the loop, waits for it, then stops every session.
  void Stop() override;

 private:
  void Loop(std::stop_token stop);

  IRemuxSessions& sessions_;
  host::IClock& clock_;
  std::jthread loop_;
};

}  // namespace morvanta::live
