/*
 * Keeps track of who is using a provider's line, as named holders whose leases run out, and of a
 * quiet period after the last one leaves. Taking a line that was free runs the stand-aside hook,
 * on the caller's thread for Take and TakeUnlessWatched and on a thread of its own for Claim.
 * take_mutex_ makes checking and taking one step, holders_mutex_ guards the holders, and
 * hook_mutex_ guards the hook and the claim threads.
 */
#include "live/provider_line.h"

#include <charconv>

#include <limits>

#include "host/log.h"

namespace morvanta::live {

// The minimum value means no quiet period is pending, so a new line is free at once.
ProviderLine::ProviderLine(const host::IClock& clock)
    : clock_(clock), quiet_until_(std::numeric_limits<int64_t>::min()) {}

ProviderLine::~ProviderLine() { Stop(); }

void ProviderLine::Stop() {
  std::list<ClaimRun> claims;
  {
    std::lock_guard lock(hook_mutex_);
    stopped_ = true;
    // The threads are moved out under the lock but joined after it: StandAside locks hook_mutex_
    // too, so joining while holding it could deadlock.
    claims.swap(claims_);
  }
  claims.clear();  // each thread's hook is asked to stop, then joined
}

// Needs holders_mutex_ held. Does nothing while another holder remains.
void ProviderLine::SettleLocked(TimePoint instant) {
  if (holders_.empty()) quiet_until_.store((instant + kQuietPeriod).time_since_epoch().count());
}

bool ProviderLine::InUse() {
  const TimePoint now = clock_.Now();
  std::lock_guard lock(holders_mutex_);
  bool live = false;
  for (auto it = holders_.begin(); it != holders_.end();) {
    if (it->second > now) {
      live = true;
      ++it;
      continue;
    }
    // The quiet period counts from the end of the lease, not from the moment someone happens to
    // look.
    const TimePoint ended = it->second;
    it = holders_.erase(it);
    SettleLocked(ended);
  }
  return live;
}

bool ProviderLine::FreeForFetching() {
  // InUse must run first: by dropping expired leases it may set the quiet_until_ read next.
  if (InUse()) return false;
  return clock_.Now().time_since_epoch().count() >= quiet_until_.load();
}

bool ProviderLine::SomeoneElse(std::string_view holder, bool watching_only) {
  const TimePoint now = clock_.Now();
  std::lock_guard lock(holders_mutex_);
  for (const auto& [name, end] : holders_)
    if (end > now && name != holder && (!watching_only || LineHolders::IsWatching(name))) return true;
  return false;
}

bool ProviderLine::HeldByAnyoneBut(std::string_view holder) { return SomeoneElse(holder, false); }

// The lock meant by the name is take_mutex_; holders_mutex_ is taken in here and must not be held
// by the caller.
bool ProviderLine::TakeLocked(std::string_view holder, std::chrono::milliseconds lease) {
  // Asked before inserting, or the new lease would count itself. A holder taking again while its
  // lease runs finds the line in use, so no hook runs.
  const bool was_in_use = InUse();
  const TimePoint end = clock_.Now() + lease;
  std::lock_guard lock(holders_mutex_);
  holders_.insert_or_assign(std::string(holder), end);
  return was_in_use;
}

void ProviderLine::StandAside(std::string_view holder, std::stop_token stop) {
  host::LogLine("[line] taken by " + std::string(holder) + "; what was being fetched stands aside");
  std::shared_ptr<const StandAsideHook> hook;
  {
    std::lock_guard lock(hook_mutex_);
    // The hook runs on this copy without the lock, so SetStandAside can replace it meanwhile
    // without destroying the running one.
    hook = hook_;
  }
  if (hook && *hook) (*hook)(std::move(stop));
}

void ProviderLine::Take(std::string_view holder, std::chrono::milliseconds lease, std::stop_token stop) {
  bool was_in_use;
  {
    std::lock_guard lock(take_mutex_);
    was_in_use = TakeLocked(holder, lease);
  }
  // Run after take_mutex_ is released, so a slow hook does not hold up other takers.
  if (!was_in_use) StandAside(holder, std::move(stop));
}

bool ProviderLine::TakeUnlessWatched(std::string_view holder, std::chrono::milliseconds lease, std::stop_token stop) {
  bool was_in_use;
  {
    std::lock_guard lock(take_mutex_);
    // Checked under the same lock as the taking, so no other taker can slip in between. The
    // holder's own lease does not count.
    if (SomeoneElse(holder, true)) return false;
    was_in_use = TakeLocked(holder, lease);
  }
  if (!was_in_use) StandAside(holder, std::move(stop));
  return true;
}

void ProviderLine::Claim(std::string_view holder, std::chrono::milliseconds lease) {
  bool was_in_use;
  {
    std::lock_guard lock(take_mutex_);
    was_in_use = TakeLocked(holder, lease);
  }
  if (was_in_use) return;
  std::lock_guard lock(hook_mutex_);
  // Finished hook threads are joined as new ones start, so the list stays short.
  std::erase_if(claims_, [](const ClaimRun& run) { return run.done->load(); });
  // After Stop nobody would join a new thread, so the line is still taken but the hook is not run.
  if (stopped_) {
    host::LogLine("[line] taken by " + std::string(holder) + "; what was being fetched stands aside");
    return;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  claims_.push_back({done, std::jthread([this, done, name = std::string(holder)](std::stop_token stop) {
                       try {
                         StandAside(name, stop);
                       } catch (...) {
                         // A claim does not observe how standing aside went.
                       }
                       // Set after a failure too, so the next Claim that starts a hook can drop
                       // this run.
                       done->store(true);
                     })});
}

void ProviderLine::Release(std::string_view holder) {
  const TimePoint now = clock_.Now();
  std::lock_guard lock(holders_mutex_);
  auto it = holders_.find(holder);
  // An unknown or already expired and removed holder changes nothing, so the quiet period does not
  // start over.
  if (it == holders_.end()) return;
  holders_.erase(it);
  SettleLocked(now);
}

void ProviderLine::SetStandAside(StandAsideHook hook) {
  std::lock_guard lock(hook_mutex_);
  hook_ = hook ? std::make_shared<const StandAsideHook>(std::move(hook)) : nullptr;
}

void ProviderLine::Renew(std::string_view holder, std::chrono::milliseconds lease) {
  const TimePoint now = clock_.Now();
  std::lock_guard lock(holders_mutex_);
  auto it = holders_.find(holder);
  // An expired lease is not revived: its holder must take the line again, which decides anew
  // whether others stand aside.
  if (it != holders_.end() && it->second > now) it->second = now + lease;
}

std::string LineHolders::WatchingLive(int64_t server_id, int64_t stream_id) {
  return "watching:" + std::to_string(server_id) + ":" + std::to_string(stream_id);
}

// "watching:3:42" gives {3, 42}; a bare "watching", "watching:3:" and "watching:3:42:7" give none.
std::optional<std::pair<int64_t, int64_t>> LineHolders::WatchedChannel(std::string_view holder) {
  constexpr std::string_view kPrefix = "watching:";
  if (!holder.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = holder.substr(kPrefix.size());
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  int64_t server_id = 0, stream_id = 0;
  const auto number = [](std::string_view text, int64_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that does not fit, so the end is compared to reject
    // trailing text.
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
  };
  if (!number(rest.substr(0, colon), server_id) || !number(rest.substr(colon + 1), stream_id)) return std::nullopt;
  return std::pair{server_id, stream_id};
}

bool LineHolders::IsWatching(std::string_view holder) {
  return holder == "watching" || holder.starts_with("watching:");
}

}  // namespace morvanta::live
