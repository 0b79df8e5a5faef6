#pragma once
// Channel pictures: one stored JPEG per live channel (table "channel_previews"), kept fresh by a
// background walk. When the front end asks for pictures of some channels, their ids are queued
// and one walk at a time takes them off the queue: it leases the provider line as "previews",
// grabs one frame of each channel through the process's own segment route and stores it as
// profile 0's still; a channel the check set at start-up refuses is passed over. The walk gives
// way as soon as anybody else holds the line, and a viewer about to play stops it outright
// (Stop). A channel whose picture fails is logged and the walk goes on with the next.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/database.h"
#include "host/app_paths.h"
#include "host/clock.h"
#include "live/provider_line.h"
#include "live/stream_token_signer.h"
#include "media/frame_grabber.h"
#include "media/frame_store.h"
#include "security/subscription_secrets.h"

namespace morvanta::live {

// The two age limits of a stored picture; `captured_at` in Unix seconds.
class PreviewRules {
 public:
  // Younger than 5 s: not taken again.
  static bool Fresh(int64_t captured_at, std::chrono::system_clock::time_point now);
  // Younger than 900 s: still reported.
  static bool StillWorthShowing(int64_t captured_at, std::chrono::system_clock::time_point now);
};

class ILivePreviews {
 public:
  using Json = nlohmann::ordered_json;

  virtual ~ILivePreviews() = default;
  // True while a walk runs and has not been told to stop.
  virtual bool Working() = 0;
  // The stored pictures still worth showing of the given channels of the account: one member
  // per channel, named by its id in decimal, {"frame_key": text or null, "captured_at": Unix
  // seconds}. Any number of ids; none gives {} without touching the database.
  virtual Json Known(int64_t server_id, const std::vector<int64_t>& stream_ids, std::stop_token cancel) = 0;
  // Queues the channels whose picture is not fresh (at most the first 200 of them; ids already
  // waiting are not queued twice; ids of another account replace the queue) and starts a walk
  // when none runs. Answers how many channels will be (re)taken.
  virtual int32_t Ask(int64_t server_id, const std::vector<int64_t>& stream_ids, std::stop_token cancel) = 0;
  // Empties the queue and stops the walk, waiting at most 10 s for it to let go of the line.
  // Called before a viewer takes the line.
  virtual void Stop() = 0;
};

class LivePreviews final : public ILivePreviews {
 public:
  static constexpr std::size_t kMaxPerRequest = 200;
  static constexpr std::chrono::minutes kLease{10};
  static constexpr std::chrono::seconds kFrameBudget{12};
  static constexpr std::chrono::seconds kStopWait{10};
  static constexpr std::string_view kHolder = "previews";

  LivePreviews(const data::Database& database, media::IFrameStore& frames, media::IFrameGrabber& grabber,
               IProviderLine& line, IStreamTokenSigner& signer, const host::ListenPort& port,
               const host::IClock& clock, security::ISubscriptionSecrets& secrets);
  ~LivePreviews() override;  // Shutdown
  LivePreviews(const LivePreviews&) = delete;
  LivePreviews& operator=(const LivePreviews&) = delete;

  bool Working() override;
  Json Known(int64_t server_id, const std::vector<int64_t>& stream_ids, std::stop_token cancel) override;
  int32_t Ask(int64_t server_id, const std::vector<int64_t>& stream_ids, std::stop_token cancel) override;
  void Stop() override;

  // Stops every walk and joins its thread; later Ask calls start none. Safe to call twice.
  void Shutdown();

  // Asked on the walk's thread just before a channel's picture is taken: a channel it answers
  // false for is passed over, so no request for it reaches the provider. A failure it throws ends
  // the walk. Set once at start-up, before any walk runs; without it every channel is taken.
  using ChannelCheck = std::function<bool(int64_t server_id, int64_t stream_id, std::stop_token cancel)>;
  void SetMayTake(ChannelCheck check) { may_take_ = std::move(check); }

  // The provider address of a channel of the current account: the stored playlist address for
  // an "m3u" account, else the Xtream live address; "" when the account is gone or the address
  // cannot be built.
  std::string Address(int64_t stream_id, std::stop_token cancel);

 private:
  struct Walk;  // one walk: its cancellation, its thread and whether it has ended

  static bool IsFresh(const Json& known, int64_t stream_id, std::chrono::system_clock::time_point now);
  void Begin();
  void RunWalk(const std::shared_ptr<Walk>& walk);
  void WalkBody(std::stop_token cancel);
  void Take(int64_t stream_id, std::stop_token cancel);
  std::string AddressFor(int64_t server_id, int64_t stream_id, std::stop_token cancel);
  std::optional<int64_t> Dequeue();
  void ClearQueue();
  bool EnterGate(std::stop_token cancel);
  void LeaveGate();
  void ReapEnded();  // with start_mutex_ held

  const data::Database& database_;
  media::IFrameStore& frames_;
  media::IFrameGrabber& grabber_;
  IProviderLine& line_;
  IStreamTokenSigner& signer_;
  const host::ListenPort& port_;
  const host::IClock& clock_;
  security::ISubscriptionSecrets& secrets_;

  std::mutex queue_mutex_;
  std::deque<int64_t> queue_;

  std::mutex gate_mutex_;
  std::condition_variable_any gate_changed_;
  bool gate_taken_ = false;

  std::atomic<std::shared_ptr<Walk>> source_;  // the current walk, or none
  std::mutex start_mutex_;                     // serialises Begin and Shutdown
  std::list<std::shared_ptr<Walk>> walks_;     // walks whose threads are not yet joined
  bool shut_down_ = false;

  std::atomic<int64_t> server_id_{0};
  ChannelCheck may_take_;
};

}  // namespace morvanta::live
