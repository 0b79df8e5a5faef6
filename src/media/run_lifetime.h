#pragma once
// The thread and stop machinery every long media run owns: it starts the run's own thread,
// carries the stop signal that aborts blocking libav calls, lets an owner hold the run between two
// packets and let it go on, and joins the thread for a bounded time when the run is stopped.
//
// Every call may come from any thread and may race with the run's own end. The lifetime's state
// lives in a shared block that the run's thread keeps alive, so the thread may outlive Stop (which
// gives up after the join time-out), Dispose and the RunLifetime object itself.
//
// Once the thread has finished and the owner has disposed the lifetime, it is "freed": Stopping
// reads true, Held false, Hold false, Resume true without effect, WaitWhileHeld false and
// WhileRunning registers nothing.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace morvanta::media {

class RunLifetime {
 public:
  // A callback registered on the stop signal; destroying it unregisters the callback and, when
  // the callback is running on another thread at that moment, waits until it has returned.
  using Registration = std::unique_ptr<std::stop_callback<std::function<void()>>>;

  // Every run class passes 4000 ms.
  static constexpr int kJoinTimeoutMs = 4000;

  explicit RunLifetime(int join_timeout_ms = kJoinTimeoutMs);
  // Disposes the lifetime (see Dispose).
  ~RunLifetime();
  RunLifetime(const RunLifetime&) = delete;
  RunLifetime& operator=(const RunLifetime&) = delete;

  // Starts the run's thread, named `name` (cut to the 15 characters Linux keeps): it runs `body`,
  // then marks the lifetime finished, whether the body returned or threw. The thread does not keep
  // the process alive. Called once.
  void Start(std::string_view name, std::function<void()> body);

  // Registers `callback` on the stop signal: it runs when the signal fires, at once when it
  // already has. Returns an empty registration once freed.
  Registration WhileRunning(std::function<void()> callback);

  // Closes the hold gate; the run waits at its next packet. False when finished or freed.
  bool Hold();
  // Opens the hold gate unless freed; always true.
  bool Resume();
  // Waits, without time limit, until the hold gate opens. True when it opened; false when the
  // stop signal fired or the lifetime was freed meanwhile (or already).
  bool WaitWhileHeld();

  // Fires the stop signal once (its callbacks run on the calling thread) and opens the hold gate
  // so that a held run wakes and sees the stop. Nothing once freed.
  void Interrupt();
  // Interrupt, then waits for the thread for at most the join time-out: only once, only when the
  // thread was started and has not ended, and never when called on the run's own thread.
  void Stop();
  // The first call marks the lifetime disposed and stops it; the state is freed once the thread
  // has finished too.
  void Dispose();

  bool Finished() const;
  // True once freed; otherwise whether the stop signal has fired.
  bool Stopping() const;
  // False once freed; otherwise whether the hold gate is closed.
  bool Held() const;
  // Time since the lifetime was created (the runs' trace timings).
  std::chrono::steady_clock::duration Elapsed() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace morvanta::media
