#pragma once
// The provider line: the one lease table, shared by all provider accounts, through which
// viewers, recordings and the channel-picture walk hold the provider's connection under a
// holder name for a limited time. Downloads never hold it: they run only while the line is free
// and has been free for a quiet period of 20 s, and they stand aside when anyone takes a free
// line (the stand-aside hook).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <thread>

#include "host/clock.h"

namespace morvanta::live {

// Run once for every change of the line from free to busy; given a cancellation signal.
using StandAsideHook = std::function<void(std::stop_token)>;

class IProviderLine {
 public:
  virtual ~IProviderLine() = default;
  // True when any lease has not ended. Also removes ended leases; when removing one leaves no
  // holder, the quiet period counts from that lease's end.
  virtual bool InUse() = 0;
  // Not in use, and the quiet period since the line became free has passed.
  virtual bool FreeForFetching() = 0;
  // True when a lease that has not ended belongs to another holder than `holder`.
  virtual bool HeldByAnyoneBut(std::string_view holder) = 0;
  // Holds the line for `holder` until now + `lease` (replacing any earlier end). When the line
  // was free, prints the taken-by line and waits for the stand-aside hook.
  virtual void Take(std::string_view holder, std::chrono::milliseconds lease, std::stop_token stop) = 0;
  // False without taking when another holder that is watching (LineHolders::IsWatching) holds
  // a live lease; otherwise as Take, then true.
  virtual bool TakeUnlessWatched(std::string_view holder, std::chrono::milliseconds lease, std::stop_token stop) = 0;
  // As Take, but the stand-aside hook is started on a thread of its own and not waited for.
  virtual void Claim(std::string_view holder, std::chrono::milliseconds lease) = 0;
  // Ends the holder's lease now.
  virtual void Release(std::string_view holder) = 0;
  // Sets the stand-aside hook (start-up sets it once; none: nothing stands aside).
  virtual void SetStandAside(StandAsideHook hook) = 0;
  // When the holder's lease has not ended, moves its end to now + `lease`; otherwise nothing.
  virtual void Renew(std::string_view holder, std::chrono::milliseconds lease) = 0;
};

class ProviderLine final : public IProviderLine {
 public:
  static constexpr std::chrono::seconds kQuietPeriod{20};

  explicit ProviderLine(const host::IClock& clock);
  ~ProviderLine() override;  // waits for the hooks that Claim started
  ProviderLine(const ProviderLine&) = delete;
  ProviderLine& operator=(const ProviderLine&) = delete;

  bool InUse() override;
  bool FreeForFetching() override;
  bool HeldByAnyoneBut(std::string_view holder) override;
  void Take(std::string_view holder, std::chrono::milliseconds lease, std::stop_token stop) override;
  bool TakeUnlessWatched(std::string_view holder, std::chrono::milliseconds lease, std::stop_token stop) override;
  void Claim(std::string_view holder, std::chrono::milliseconds lease) override;
  void Release(std::string_view holder) override;
  void SetStandAside(StandAsideHook hook) override;
  void Renew(std::string_view holder, std::chrono::milliseconds lease) override;

  // Stops and joins the hooks that Claim started. Safe to call more than once.
  void Stop();

 private:
  using TimePoint = std::chrono::system_clock::time_point;

  // Under take_mutex_: whether the line was in use before, then the holder's new end.
  bool TakeLocked(std::string_view holder, std::chrono::milliseconds lease);
  void StandAside(std::string_view holder, std::stop_token stop);
  bool SomeoneElse(std::string_view holder, bool watching_only);
  void SettleLocked(TimePoint instant);  // with holders_mutex_ held

  const host::IClock& clock_;
  std::mutex take_mutex_;     // serialises Take, TakeUnlessWatched and Claim
  std::mutex holders_mutex_;  // guards holders_ for the moment of each access
  std::map<std::string, TimePoint, std::less<>> holders_;
  std::atomic<int64_t> quiet_until_;  // system_clock ticks
  std::mutex hook_mutex_;
  std::shared_ptr<const StandAsideHook> hook_;
  struct ClaimRun {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<ClaimRun> claims_;  // guarded by hook_mutex_
  bool stopped_ = false;            // guarded by hook_mutex_
};

// The holder names of viewers.
class LineHolders {
 public:
  // "watching:{serverId}:{streamId}".
  static std::string WatchingLive(int64_t server_id, int64_t stream_id);
  // The channel (server id, stream id) a WatchingLive name stands for; none for any other name.
  static std::optional<std::pair<int64_t, int64_t>> WatchedChannel(std::string_view holder);
  // True for "watching" and every name beginning with "watching:" (exact case).
  static bool IsWatching(std::string_view holder);
};

}  // namespace morvanta::live
