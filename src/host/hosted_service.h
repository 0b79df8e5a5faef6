#pragma once
// A background service owned by the host: started after start-up, stopped at shutdown in the
// reverse order of starting.
namespace morvanta::host {

class IHostedService {
 public:
  virtual ~IHostedService() = default;
  virtual void Start() = 0;
  // Ends the service's loop and whatever it runs; returns when it has stopped.
  virtual void Stop() = 0;
};

}  // namespace morvanta::host
