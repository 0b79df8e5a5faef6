/*
 * Takes channel pictures in the background and reports the stored ones. Ask filters the ids
 * through Known, queues the stale ones and calls Begin, whose thread runs RunWalk, then WalkBody,
 * then Take for each channel, down to the row that Known reads later. source_ names the walk that
 * Working and Stop act on, while walks_ keeps a walk until its thread has been joined. A stopped
 * walk may still be winding down when its successor starts, so a gate admits them to the provider
 * line one at a time.
 */
#include "live/live_previews.h"

#include <algorithm>
#include <unordered_set>

#include "data/config_store.h"
#include "host/cancellation.h"
#include "host/log.h"
#include "media/codec_ladder.h"
#include "providers/servers.h"
#include "providers/stream_url.h"

namespace morvanta::live {

namespace {

int64_t UnixSeconds(std::chrono::system_clock::time_point instant) {
  return std::chrono::floor<std::chrono::seconds>(instant.time_since_epoch()).count();
}

// Null, text and fractional numbers give no value, so callers can skip such a column instead of
// having get throw.
std::optional<int64_t> Integer(const data::Json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

}  // namespace

// Both sides are whole seconds: for a picture of second 100, a clock at 104.9 counts as 104 and
// gives 4, still fresh, while 105 gives 5 and lets the picture be taken again.
bool PreviewRules::Fresh(int64_t captured_at, std::chrono::system_clock::time_point now) {
  return UnixSeconds(now) - captured_at < 5;
}

// A row past this limit stays in the table, but Known leaves it out, so Ask treats its channel
// like one that has no picture.
bool PreviewRules::StillWorthShowing(int64_t captured_at, std::chrono::system_clock::time_point now) {
  return UnixSeconds(now) - captured_at < 900;
}

// Shared by walks_, source_ and the walk's own thread, so `ended` and its condition variable
// outlive whichever lets go first. `mutex` guards `ended`. The entry in walks_ must stay until the
// thread is joined, because destroying a joinable std::thread terminates the process.
struct LivePreviews::Walk {
  std::stop_source source;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable ended_changed;
  bool ended = false;
};

LivePreviews::LivePreviews(const data::Database& database, media::IFrameStore& frames, media::IFrameGrabber& grabber,
                           IProviderLine& line, IStreamTokenSigner& signer, const host::ListenPort& port,
                           const host::IClock& clock, security::ISubscriptionSecrets& secrets)
    : database_(database),
      frames_(frames),
      grabber_(grabber),
      line_(line),
      signer_(signer),
      port_(port),
      clock_(clock),
      secrets_(secrets) {}

LivePreviews::~LivePreviews() { Shutdown(); }

bool LivePreviews::Working() {
  // The local reference keeps the walk alive for the second test even if source_ is cleared in
  // between.
  auto walk = source_.load();
  return walk && !walk->source.stop_requested();
}

ILivePreviews::Json LivePreviews::Known(int64_t server_id, const std::vector<int64_t>& stream_ids,
                                        std::stop_token cancel) {
  Json known = Json::object();
  if (stream_ids.empty()) return known;
  // One parameter for the whole list, whatever its length.
  Json list = Json::array();
  for (int64_t id : stream_ids) list.push_back(id);
  const Json rows = database_.Query(
      "SELECT stream_id, frame_key, captured_at FROM channel_previews "
      "WHERE server_id = @p0 AND stream_id IN (SELECT value FROM json_each(@p1))",
      {server_id, list.dump()}, cancel);
  const auto now = clock_.Now();
  for (const Json& row : rows) {
    const auto stream_id = Integer(row["stream_id"]);
    const auto captured_at = Integer(row["captured_at"]);
    if (!stream_id || !captured_at || !PreviewRules::StillWorthShowing(*captured_at, now)) continue;
    const Json& key = row["frame_key"];
    known[std::to_string(*stream_id)] = Json{{"frame_key", key.is_string() ? key : Json(nullptr)},
                                             {"captured_at", *captured_at}};
  }
  return known;
}

bool LivePreviews::IsFresh(const Json& known, int64_t stream_id, std::chrono::system_clock::time_point now) {
  auto it = known.find(std::to_string(stream_id));
  if (it == known.end()) return false;
  const auto captured_at = Integer((*it)["captured_at"]);
  return captured_at && PreviewRules::Fresh(*captured_at, now);
}

// The answer counts the stale ids found, including those already waiting, not the ids newly
// queued. Of 250 stale ids the first 200 are wanted and the answer is 200; the rest need a later
// call.
int32_t LivePreviews::Ask(int64_t server_id, const std::vector<int64_t>& stream_ids, std::stop_token cancel) {
  if (stream_ids.empty()) return 0;
  const Json known = Known(server_id, stream_ids, cancel);
  const auto now = clock_.Now();
  std::vector<int64_t> wanted;
  for (int64_t id : stream_ids) {
    if (wanted.size() == kMaxPerRequest) break;
    if (!IsFresh(known, id, now)) wanted.push_back(id);
  }
  if (wanted.empty()) return 0;
  {
    std::lock_guard lock(queue_mutex_);
    // The queue holds bare channel ids, which mean nothing under another account. Emptying and
    // refilling it under one lock keeps the ids of two accounts from mixing in it.
    if (server_id_.exchange(server_id) != server_id) queue_.clear();
    std::unordered_set<int64_t> waiting(queue_.begin(), queue_.end());
    for (int64_t id : wanted) {
      if (waiting.insert(id).second) queue_.push_back(id);
    }
  }
  Begin();
  return static_cast<int32_t>(wanted.size());
}

// Detaching the walk from source_ makes Working false at once and lets a later Ask start a new
// walk while this one is still ending. A second Stop then finds no walk and returns without
// waiting.
void LivePreviews::Stop() {
  ClearQueue();
  auto walk = source_.exchange(nullptr);
  if (!walk) return;
  walk->source.request_stop();  // runs the walk's cancellation callbacks before returning
  std::unique_lock lock(walk->mutex);
  // A walk that has already ended costs no wait, since the predicate is tested first. One that
  // overruns is only logged; its thread stays in walks_ to be joined later.
  if (!walk->ended_changed.wait_for(lock, kStopWait, [&] { return walk->ended; }))
    host::LogLine("[preview] the channel being taken did not let go of the line in time");
}

void LivePreviews::Shutdown() {
  std::list<std::shared_ptr<Walk>> walks;
  {
    // Setting the flag and taking the list under one lock means that a concurrent Begin either has
    // its walk in this list or sees shut_down_ and starts none.
    std::lock_guard lock(start_mutex_);
    shut_down_ = true;
    walks.swap(walks_);
  }
  source_.store(nullptr);
  ClearQueue();
  // All walks are told to stop before the first join, so they wind down side by side rather than
  // one after another.
  for (auto& walk : walks) walk->source.request_stop();
  for (auto& walk : walks) {
    if (walk->thread.joinable()) walk->thread.join();
  }
}

void LivePreviews::Begin() {
  std::lock_guard lock(start_mutex_);
  if (shut_down_) return;
  ReapEnded();
  if (Working()) return;  // the running walk takes the new ids off the queue
  auto walk = std::make_shared<Walk>();
  // Published before the thread starts: a very short walk could otherwise finish first, find
  // nothing to clear in RunWalk, and be stored here afterwards, leaving Working true with no walk
  // running.
  source_.store(walk);
  walk->thread = std::thread([this, walk] { RunWalk(walk); });
  walks_.push_back(std::move(walk));
}

void LivePreviews::ReapEnded() {
  for (auto it = walks_.begin(); it != walks_.end();) {
    bool ended;
    {
      std::lock_guard lock((*it)->mutex);
      ended = (*it)->ended;
    }
    if (!ended) {
      ++it;
      continue;
    }
    // `ended` is set near the very end of RunWalk, so this join has little left to wait for.
    if ((*it)->thread.joinable()) (*it)->thread.join();
    it = walks_.erase(it);
  }
}

void LivePreviews::RunWalk(const std::shared_ptr<Walk>& walk) {
  const std::stop_token cancel = walk->source.get_token();
  const bool entered = EnterGate(cancel);
  if (entered) {
    try {
      WalkBody(cancel);
    } catch (const host::OperationCancelled&) {
    } catch (const std::exception& failure) {
      if (!cancel.stop_requested())
        host::LogLine(std::string("[preview] gave up on the channels: ") + failure.what());
    }
    // Only a walk that passed the gate may release: all walks share one holder name, so a walk
    // that never entered would give up the lease of the one inside. For the same reason this comes
    // before LeaveGate.
    line_.Release(kHolder);
  }
  auto self = walk;
  // Clears source_ only while it still names this walk; after a Stop, a newer walk may already be
  // there and must stay.
  source_.compare_exchange_strong(self, nullptr);
  if (entered) LeaveGate();
  {
    std::lock_guard lock(walk->mutex);
    // Set after the line and the gate are free, because Stop takes it as the sign that the line
    // has been let go.
    walk->ended = true;
  }
  walk->ended_changed.notify_all();
}

void LivePreviews::WalkBody(std::stop_token cancel) {
  if (line_.HeldByAnyoneBut(kHolder)) {
    host::LogLine("[preview] the line is carrying something the viewer asked for; taking no pictures");
    ClearQueue();
    return;
  }
  line_.Take(kHolder, kLease, cancel);
  while (!cancel.stop_requested()) {
    const auto id = Dequeue();
    if (!id) break;
    // Asked again before each channel, since another holder may have come since the last one. The
    // ids left are dropped, not kept for a later walk.
    if (line_.HeldByAnyoneBut(kHolder)) {
      ClearQueue();
      break;
    }
    line_.Renew(kHolder, kLease);
    try {
      Take(*id, cancel);
    } catch (const host::OperationCancelled&) {
      throw;
    } catch (const std::exception& failure) {
      // A failure that surfaces after a stop is treated as the cancellation itself, so the walk
      // ends without a log line for the channel.
      if (cancel.stop_requested()) throw host::OperationCancelled();
      // One channel's failure (its account row, its frame, the database) leaves the others to do.
      host::LogLine("[preview] channel " + std::to_string(*id) + " failed: " + failure.what());
    }
  }
}

// A step that yields nothing returns early and leaves an earlier row untouched, so its old age
// still counts and a later Ask can queue the channel again.
void LivePreviews::Take(int64_t stream_id, std::stop_token cancel) {
  // The account is read once, so a frame is never stored under an account it was not taken for.
  const int64_t server_id = server_id_.load();
  if (may_take_ && !may_take_(server_id, stream_id, cancel)) return;
  const std::string address = AddressFor(server_id, stream_id, cancel);
  if (address.empty()) return;
  const auto local = ProxyAddress::ForSegment(signer_, ProxyAddress::Of(port_.value), address);
  if (!local) return;
  const auto jpeg = grabber_.Grab(*local, kFrameBudget, cancel);
  if (!jpeg || jpeg->empty()) return;
  std::optional<std::string> previous;
  if (auto row = database_.QuerySingle(
          "SELECT frame_key FROM channel_previews WHERE server_id = @p0 AND stream_id = @p1", {server_id, stream_id},
          cancel);
      row && (*row)["frame_key"].is_string())
    previous = (*row)["frame_key"].get<std::string>();
  // The frame is saved before the row is written, so the row never names a key that Save did not
  // return.
  const auto key = frames_.Save(0, *jpeg, previous, cancel);
  if (!key) return;
  database_.Execute(
      "INSERT INTO channel_previews (server_id, stream_id, frame_key, captured_at) VALUES (@p0, @p1, @p2, @p3) "
      "ON CONFLICT (server_id, stream_id) DO UPDATE SET frame_key = excluded.frame_key, "
      "captured_at = excluded.captured_at",
      {server_id, stream_id, *key, clock_.UnixSeconds()}, cancel);
}

std::string LivePreviews::Address(int64_t stream_id, std::stop_token cancel) {
  return AddressFor(server_id_.load(), stream_id, cancel);
}

std::string LivePreviews::AddressFor(int64_t server_id, int64_t stream_id, std::stop_token cancel) {
  const auto server = providers::Servers::Load(database_, server_id, cancel);
  if (!server) return "";
  // The type test comes first because get would throw on a null column; such an account takes the
  // Xtream branch.
  const Json& type = (*server)["server_type"];
  if (type.is_string() && type.get<std::string>() == "m3u")
    return data::ConfigStore::StreamUrl(database_, secrets_, server_id, stream_id, cancel);
  try {
    const auto extensions = media::CodecLadder::ExtensionOrder(std::nullopt, true);
    return providers::StreamUrl::Build(providers::Servers::Url(*server), providers::Servers::User(*server),
                                       providers::Servers::PasswordOf(&*server, secrets_), "live", stream_id,
                                       extensions.empty() ? "" : extensions.front());
  } catch (const providers::ArgumentError&) {
    return "";
  }
}

std::optional<int64_t> LivePreviews::Dequeue() {
  std::lock_guard lock(queue_mutex_);
  if (queue_.empty()) return std::nullopt;
  const int64_t id = queue_.front();
  queue_.pop_front();
  return id;
}

void LivePreviews::ClearQueue() {
  std::lock_guard lock(queue_mutex_);
  queue_.clear();
}

// A stop request also ends the wait, and the result is then the predicate's: a stopped walk is
// refused while the gate is taken but still enters a free one, where WalkBody's loop sees the
// stop.
bool LivePreviews::EnterGate(std::stop_token cancel) {
  std::unique_lock lock(gate_mutex_);
  if (!gate_changed_.wait(lock, cancel, [&] { return !gate_taken_; })) return false;
  gate_taken_ = true;
  return true;
}

void LivePreviews::LeaveGate() {
  {
    std::lock_guard lock(gate_mutex_);
    gate_taken_ = false;
  }
  gate_changed_.notify_all();
}

}  // namespace morvanta::live
