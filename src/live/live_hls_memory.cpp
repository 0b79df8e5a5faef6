/*
 * Remembers whether an address answers with an HLS playlist, so that a settled answer spares the
 * upstream another request. ServesHls and Warm look in Known first, probe without holding the
 * mutex, and store only Yes or No; Warm also lists the address in `warmed_`, which has its own
 * limit. `answers_`, `order_` and `warmed_` change under the one mutex, and an eviction removes
 * the address from all three.
 */
#include "live/live_hls_memory.h"

#include <algorithm>

#include "live/live_proxy.h"

namespace morvanta::live {
namespace {

void MoveToEnd(std::list<std::string>& list, const std::string& address) {
  list.remove(address);
  list.push_back(address);
}

// Only what a 200 answer showed lasts: a refusal or a provider that could not be asked says
// nothing about the address once the moment has passed.
bool Lasting(HlsAnswer answer) { return answer == HlsAnswer::Yes || answer == HlsAnswer::No; }

}  // namespace

std::optional<bool> LiveHlsMemory::Known(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto it = answers_.find(address);
  if (it == answers_.end()) return std::nullopt;
  return it->second;
}

bool LiveHlsMemory::ServesHls(ILiveUpstream& upstream, const std::string& address, std::stop_token stop) {
  if (auto known = Known(address)) return *known;
  const HlsAnswer answer = LiveProxy::AnswersPlaylist(upstream, address, stop);
  // Returned as false but not stored, so the next call asks again.
  if (!Lasting(answer)) return false;
  Remember(address, answer == HlsAnswer::Yes);
  return answer == HlsAnswer::Yes;
}

LiveWarmOutcome LiveHlsMemory::Warm(ILiveUpstream& upstream, const std::string& address, std::stop_token stop) {
  if (auto known = Known(address)) return {true, *known};
  const HlsAnswer answer = LiveProxy::AnswersPlaylist(upstream, address, stop);
  if (!Lasting(answer)) return {false, false};
  Remember(address, answer == HlsAnswer::Yes);
  KeepNewest(address);
  return {true, answer == HlsAnswer::Yes};
}

void LiveHlsMemory::Remember(const std::string& address, bool serves_hls) {
  std::lock_guard lock(mutex_);
  answers_[address] = serves_hls;
  MoveToEnd(order_, address);
  // Eviction follows the time of storing: a hit in Known does not move an address, so one in
  // steady use can still be the oldest.
  while (order_.size() > kMaxAnswers) {
    const std::string oldest = std::move(order_.front());
    order_.pop_front();
    warmed_.remove(oldest);
    answers_.erase(oldest);
  }
}

void LiveHlsMemory::KeepNewest(const std::string& address) {
  std::lock_guard lock(mutex_);
  MoveToEnd(warmed_, address);
  // Past this limit the answer itself goes too, even if `order_` still has room.
  while (warmed_.size() > kMaxWarmed) {
    const std::string oldest = std::move(warmed_.front());
    warmed_.pop_front();
    order_.remove(oldest);
    answers_.erase(oldest);
  }
}

void LiveHlsMemory::Forget() {
  std::lock_guard lock(mutex_);
  answers_.clear();
  warmed_.clear();
  order_.clear();
}

}  // namespace morvanta::live
