#pragma once
// Remembers, per provider address, whether it answers with an HLS playlist, so that handing out
// a live channel's address need not ask the provider each time. At most 200 answers are kept
// (least recently remembered dropped first); of the answers the warm-up obtained ("warmed"),
// only the two newest stay. Only what a 200 answer showed is remembered: a refusal (any other
// status) and a provider that could not be asked are answered for that call alone.
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "live/live_upstream.h"

namespace morvanta::live {

struct LiveWarmOutcome {
  bool remembered = false;  // an answer is known, from memory or just learned
  bool serves_hls = false;
  bool operator==(const LiveWarmOutcome&) const = default;
};

class LiveHlsMemory {
 public:
  static constexpr std::size_t kMaxAnswers = 200;
  static constexpr std::size_t kMaxWarmed = 2;

  // The remembered answer, else asks the provider (LiveProxy::AnswersPlaylist); a refusal or an
  // answer it could not give is false for this call and asked again next time. The caller's
  // cancellation propagates.
  bool ServesHls(ILiveUpstream& upstream, const std::string& address, std::stop_token stop);
  // As ServesHls, but a newly learned answer is marked warmed; (false, false) when the provider
  // refused or could not answer. A remembered answer is returned without being marked.
  LiveWarmOutcome Warm(ILiveUpstream& upstream, const std::string& address, std::stop_token stop);
  // Forgets every answer.
  void Forget();

 private:
  std::optional<bool> Known(const std::string& address);
  void Remember(const std::string& address, bool serves_hls);
  void KeepNewest(const std::string& address);

  std::mutex mutex_;
  std::unordered_map<std::string, bool> answers_;
  std::list<std::string> order_;   // least recently remembered first
  std::list<std::string> warmed_;  // oldest first
};

}  // namespace morvanta::live
