#pragma once
// The clock of playback openings and recordings: a stopwatch per opening budget and the interval
// at which waiting loops look again.
#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>

namespace morvanta::live {

// Answers the time elapsed since the stopwatch was started, read afresh on every call.
using ElapsedFunction = std::function<std::chrono::milliseconds()>;

class IRemuxClock {
 public:
  virtual ~IRemuxClock() = default;
  // Starts a new monotonic stopwatch and answers a function that reads it.
  virtual ElapsedFunction StartBudget() const = 0;
  // How long a waiting loop waits before it looks again (300 ms).
  virtual std::chrono::milliseconds Poll() const = 0;
  // Waits `duration`; throws host::OperationCancelled as soon as `stop` fires. Waiting loops
  // wait through this, so that tests can let their time pass without sleeping.
  virtual void Wait(std::chrono::milliseconds duration, std::stop_token stop) const;
  // Waits at most `most`, ending early once a file in `folder` has been written whole (closed
  // after writing, or renamed into it), and answers how long it waited; throws
  // host::OperationCancelled as soon as `stop` fires. By default it waits the whole `most`
  // through Wait and answers `most`.
  virtual std::chrono::milliseconds WaitForFiles(const std::filesystem::path& folder, std::chrono::milliseconds most,
                                                 std::stop_token stop) const;
};

// The one process-wide clock; it keeps no state. Its WaitForFiles watches the folder (inotify)
// for the time it waits; when the folder cannot be watched it waits the whole time.
class RemuxClock final : public IRemuxClock {
 public:
  static constexpr std::chrono::milliseconds kPoll{300};

  ElapsedFunction StartBudget() const override;
  std::chrono::milliseconds Poll() const override { return kPoll; }
  std::chrono::milliseconds WaitForFiles(const std::filesystem::path& folder, std::chrono::milliseconds most,
                                         std::stop_token stop) const override;
};

}  // namespace morvanta::live
