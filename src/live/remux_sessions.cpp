/*
 * Opens playback sessions, each a media process writing segments into its own folder below
 * hls_dir, and looks after them until they are stopped. Start hands the request to an Opening,
 * which gives a source probe a head start, may try a blind stream copy, then works through a
 * planned ladder of attempts; a run that holds becomes a Session, otherwise the folder is removed.
 * SetPaused and Status go through Observe, which measures the buffer and suspends or resumes the
 * process on the way. Reap does the periodic work: it renews or gives up the provider line, stops
 * failed, aged and stalled sessions and purges folders nobody owns. map_mutex_ guards sessions_
 * and preparing_, and an id passes from the second to the first under one lock, so a purge cannot
 * mistake a folder being filled for an orphan.
 */
#include "live/remux_sessions.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "host/cancellation.h"
#include "host/log.h"
#include "live/line_health.h"
#include "live/session_buffers.h"
#include "live/session_folder.h"
#include "media/conversion_reasons.h"
#include "media/hls_output.h"
#include "security/crypto.h"

namespace morvanta::live {
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// One http(s) address in the list is enough; a list of local paths gives false. Start uses the
// answer to take the provider line, Finish to mark the session as from_provider.
bool SomeOverHttp(const std::vector<std::string>& addresses) {
  return std::any_of(addresses.begin(), addresses.end(),
                     [](const std::string& address) { return media::HlsOutput::OverHttp(address); });
}

// Compares the whole mode name, so whatever is not one of these two counts as converting, both in
// the failure message and when an encoder refusal is recorded.
bool IsCopyMode(std::string_view mode) { return mode == "copy/ts" || mode == "copy/fmp4"; }

// The cast cuts towards zero: 3999 ms gives 3.
int64_t WholeSeconds(std::chrono::system_clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

// A decimal number with blanks around it and a leading sign allowed; none otherwise.
std::optional<int64_t> ProcessNumber(std::string_view name) {
  // The range from \t to \r also takes in line feed, vertical tab and form feed.
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!name.empty() && blank(name.front())) name.remove_prefix(1);
  while (!name.empty() && blank(name.back())) name.remove_suffix(1);
  // std::from_chars accepts a leading minus but not a plus, so the plus is taken off here: " +412
  // " is read as 412.
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  // A number too large for 32 bits makes from_chars report an error, so the caller sees no process
  // number at all.
  int32_t value = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
  // The end check refuses trailing characters: "412a" stops at the a and gives none.
  if (name.empty() || error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return value;
}

// The probe of the first candidate, run on a thread of its own so that the opening can race it.
class ProbeRace {
 public:
  // The thread works with a reference to the probe, so the probe must outlive this object. It
  // listens to the `stop` passed in and not to the jthread's own token: unless the owner requests
  // that stop first, the destructor waits for the probe to finish by itself.
  ProbeRace(media::ISourceProbe& probe, std::string address, std::stop_token stop) : state_(std::make_shared<State>()) {
    thread_ = std::jthread([&probe, address = std::move(address), stop, state = state_] {
      std::optional<media::ProbeResult> result;
      // An exception leaving a thread function would end the program through std::terminate.
      // Swallowing it also lets `done` be set below, without which a wait with no time limit would
      // go on until cancelled.
      try {
        result = probe.Probe(address, stop);
      } catch (...) {
        // A cancelled or failed probe answers nothing.
      }
      // Result and flag change under the mutex the waiter holds while testing `done`, so the
      // notification cannot fall between its test and its sleep.
      const std::lock_guard lock(state->mutex);
      state->result = std::move(result);
      state->done = true;
      state->changed.notify_all();
    });
  }
  ProbeRace(const ProbeRace&) = delete;
  ProbeRace& operator=(const ProbeRace&) = delete;

  // Waits until the probe has answered or `head_start` has passed; true when it answered. Only
  // `cancel` ends the wait early (host::OperationCancelled).
  bool WaitFor(std::optional<milliseconds> head_start, std::stop_token cancel) {
    // Without a head start the wait has no time limit. True means only that the probe ended; the
    // result may still be none because it failed.
    std::unique_lock lock(state_->mutex);
    const auto done = [this] { return state_->done; };
    if (head_start)
      state_->changed.wait_for(lock, cancel, *head_start, done);
    else
      state_->changed.wait(lock, cancel, done);
    // Tested before the cancellation, so an answer that arrived together with a cancel still
    // counts.
    if (state_->done) return true;
    host::ThrowIfStopped(cancel);
    return false;
  }
  // Gives none both before the answer and after a failed probe; only a WaitFor that returned true
  // tells the two apart.
  std::optional<media::ProbeResult> Result() {
    const std::lock_guard lock(state_->mutex);
    return state_->result;
  }

 private:
  struct State {
    std::mutex mutex;
    // The _any variant is needed because std::condition_variable has no wait that takes a stop
    // token.
    std::condition_variable_any changed;
    bool done = false;
    std::optional<media::ProbeResult> result;
  };
  std::shared_ptr<State> state_;
  std::jthread thread_;  // joined last: the probe has been told to stop by then
};

}  // namespace

// One opening: its budgets, what it learned so far and its folder.
class RemuxSessions::Opening {
 public:
  // Keeps a reference to the request, which must outlive the opening. linked_ is declared before
  // link_ because a token that is already stopped runs the callback during construction, and
  // linked_ has to exist by then.
  Opening(RemuxSessions& owner, const RemuxRequest& request, ElapsedFunction elapsed, std::stop_token cancel)
      : owner_(owner),
        request_(request),
        elapsed_(std::move(elapsed)),
        cancel_(cancel),
        link_(cancel, [this] { linked_.request_stop(); }),
        secrets_(LogSecrets::From(request.candidate_urls)) {}

  ~Opening() { linked_.request_stop(); }  // the background probe stops before its thread is joined

  RemuxStarted Run();

 private:
  // May be zero or negative once the budget is spent, so callers compare it with kLeastLeft before
  // using it as a wait. The count began in Start, so making room and probing are paid from the
  // same budget.
  milliseconds Left() const { return budget_ - elapsed_(); }
  void Note(std::string_view note) {
    if (owner_.reports_ && request_.opening) owner_.reports_->Note(*request_.opening, note);
  }
  media::RemuxAttempt Reachable(const media::RemuxAttempt& attempt);
  void Learned(const media::RemuxAttempt& reached, const media::RemuxAttempt& planned, bool succeeded);
  void LearnFrom(const StepOutcome& step, const media::RemuxAttempt& planned);
  StepOutcome Step(const media::RemuxAttempt& reached, bool copy_sound, const std::optional<media::ProbeResult>& probe,
                   milliseconds wait);
  void BlindCopy();
  void Ladder();
  void SoundRetry();
  RemuxStarted Finish();
  void Abandon();

  RemuxSessions& owner_;
  const RemuxRequest& request_;
  ElapsedFunction elapsed_;
  // The caller's own token, used for the attempts. linked_ follows it but can also be stopped
  // alone, which ends the background probe and leaves the chosen run untouched.
  std::stop_token cancel_;
  std::stop_source linked_;
  std::stop_callback<std::function<void()>> link_;
  LogSecrets secrets_;

  // first_wait_ goes to the very first attempt and later_wait_ to those after it, both cut down to
  // what Left() still allows.
  milliseconds first_wait_{0}, later_wait_{0}, budget_{0}, grace_{0};
  // Planned addresses that sent nothing. Filled only for sources that are not live, so a live
  // address may be asked again.
  std::unordered_set<std::string> silent_;
  // How often each planned address gave nothing readable, counted across the blind copy and the
  // ladder.
  std::unordered_map<std::string, int> unreadable_;
  int32_t subtitle_ = -1;
  bool header_failed_ = false;
  std::optional<media::ProbeResult> probe_result_;
  std::optional<ProbeRace> race_;
  std::optional<media::RemuxAttempt> blind_;
  std::string id_;
  fs::path folder_;
  // Held here until Finish hands it to a Session; while it is set and not registered, Abandon must
  // kill it.
  std::shared_ptr<media::IMediaProcess> winner_;
  // What the first segment of the blind copy turned out to contain. Ladder plans with it when the
  // source probe had no answer in time.
  std::optional<media::ProbeResult> blind_probe_;
  std::optional<media::ProbeResult> planning_;
  bool copy_sound_ = false;
  std::vector<media::RemuxAttempt> ladder_;
  // Converting rungs actually run, without the skipped ones; FailureMessage uses it to choose the
  // message key.
  int converting_ = 0;
  std::string last_failure_;
  bool registered_ = false;
};

RemuxStarted RemuxSessions::Opening::Run() {
  // Must come before ActiveFor, since it may stop sessions that would otherwise still be counted
  // against the limit.
  owner_.MakeRoomFor(request_);
  // The probe and the playback each need a stream, hence the 2. With a limit of 2 and one active
  // session, 1 + 2 > 2 and the probe is skipped; with none active, 2 > 2 is false and it runs. A
  // limit of 1 always skips it.
  const bool skip_probe = request_.connection_limit > 0 &&
                          owner_.ActiveFor(request_.server_id) + 2 > request_.connection_limit;
  using media::CodecLadder;
  first_wait_ = request_.live ? CodecLadder::kLiveFirstWait : CodecLadder::kFirstWait;
  later_wait_ = request_.live ? CodecLadder::kLiveLaterWait : CodecLadder::kLaterWait;
  budget_ = request_.live ? CodecLadder::kLiveStartupBudget : CodecLadder::kStartupBudget;
  grace_ = CodecLadder::GraceFor(request_.live);
  subtitle_ = request_.subtitle_index;

  const std::string& first = request_.candidate_urls.front();
  if (!skip_probe) {
    race_.emplace(owner_.probe_, first, linked_.get_token());
    // If the head start runs out, the probe goes on in the background beside the blind copy, and
    // Ladder can still wait for it.
    if (race_->WaitFor(CodecLadder::kProbeHeadStart, cancel_)) probe_result_ = race_->Result();
  }
  // Copying blindly makes sense only while nothing is known about the source; a probe that failed
  // within its head start leads here as well.
  if (!request_.transcode && !probe_result_) blind_ = media::RemuxAttempt{"copy/ts", {"-c:v", "copy"}, "mpegts", first};

  id_ = NewSessionId();
  folder_ = owner_.paths_.hls_dir / id_;
  {
    // Registered before the folder is created: a Reap on another thread would otherwise find a
    // folder without an owner and delete it.
    const std::lock_guard lock(owner_.map_mutex_);
    owner_.preparing_.insert(id_);
  }
  // A cancellation arrives here as an exception too, so the process and the folder are cleared
  // away before it goes on to the caller.
  try {
    fs::create_directories(folder_);
    BlindCopy();
    Ladder();
    SoundRetry();
    return Finish();
  } catch (...) {
    Abandon();
    throw;
  }
}

// Live and local sources keep their planned address. Otherwise edges_ may answer with a different
// one, and the caller keeps both attempts so that Learned can tell from the addresses whether a
// substitution took place.
media::RemuxAttempt RemuxSessions::Opening::Reachable(const media::RemuxAttempt& attempt) {
  if (request_.live || request_.server_id <= 0) return attempt;
  auto address = owner_.edges_.Reachable(request_.server_id, attempt.url, cancel_, request_.connection_limit == 1);
  if (address == attempt.url) return attempt;
  auto reached = attempt;
  reached.url = std::move(address);
  return reached;
}

// Equal addresses mean nothing was substituted and there is nothing to learn. A success through
// the substitute is stored as a capability of the provider; after a failure edges_ is told to
// forget the substitute.
void RemuxSessions::Opening::Learned(const media::RemuxAttempt& reached, const media::RemuxAttempt& planned,
                                     bool succeeded) {
  if (reached.url == planned.url) return;
  if (succeeded)
    owner_.capabilities_.Remember(request_.server_id, Capabilities::kEdgeTokenReuse, Capability::Allowed,
                                  "a session played from the address the provider redirected to", cancel_);
  else
    owner_.edges_.Forget(reached.url);
}

// Files its findings under the planned address and not the reached one, because Ladder looks its
// rungs up by planned address.
void RemuxSessions::Opening::LearnFrom(const StepOutcome& step, const media::RemuxAttempt& planned) {
  if (step.silent) {
    Note(media::OpeningReports::kNoAnswerYet);
    if (!request_.live) silent_.insert(planned.url);
  }
  header_failed_ = header_failed_ || step.header_failed;
  if (step.unreadable) ++unreadable_[planned.url];
}

// Passes on the subtitle that was asked for; the one really carried comes back in the outcome, and
// callers copy it into subtitle_ when the run wins.
StepOutcome RemuxSessions::Opening::Step(const media::RemuxAttempt& reached, bool copy_sound,
                                         const std::optional<media::ProbeResult>& probe, milliseconds wait) {
  return owner_.attempts_.RunAttempt(folder_, RemuxAttempts::LibraryJob(reached, request_, folder_, copy_sound, probe),
                                     wait, grace_, cancel_, request_.subtitle_index, request_.live, secrets_);
}

// Copies the first address without knowing its codecs, then checks the first segment written. If
// the player cannot show that picture, the run is dropped but blind_probe_ stays, so the ladder is
// planned from real data.
void RemuxSessions::Opening::BlindCopy() {
  if (!blind_) return;
  // A live source gets a second try at the same address before the ladder begins; other sources
  // get one.
  const int rounds = request_.live ? 2 : 1;
  for (int round = 0; round < rounds && !winner_; ++round) {
    if (Left() <= kLeastLeft) break;
    if (round > 0) Note(media::OpeningReports::kAnotherWayIn);
    const milliseconds wait = std::min<milliseconds>(round == 0 ? first_wait_ : later_wait_, Left());
    host::LogLine(media::CodecLadder::AttemptLine(round, rounds, blind_->mode, wait, blind_->url));
    const auto reached = Reachable(*blind_);
    // No sound is copied here: CanCopyAudio needs a probe result, and there is none yet.
    const auto step = Step(reached, false, std::nullopt, wait);
    LearnFrom(step, *blind_);
    Learned(reached, *blind_, step.process != nullptr);
    if (!step.failure_text.empty()) last_failure_ = step.failure_text;
    if (!step.process) continue;
    // Stored before the segment is probed, so that Abandon can stop the process if the probe
    // throws.
    winner_ = step.process;
    blind_probe_ = owner_.probe_.ProbeFile(SessionFolder::FirstSegmentPath(folder_), cancel_);
    // A segment that could not be probed is accepted as it is; only a codec known to be unplayable
    // sends the opening on to the ladder.
    if (!blind_probe_ || media::CodecLadder::SegmentCarriesPlayableVideo(blind_probe_->video_codec,
                                                                         blind_->segment_type, request_.client)) {
      subtitle_ = step.subtitle_index;
      linked_.request_stop();  // the background probe is not needed any more
      host::LogLine("[remux] " + id_ + " ready with mode=" + blind_->mode);
      return;
    }
    host::LogLine("[remux] blind copy wrote " + blind_probe_->video_codec + " into " + blind_->segment_type +
                  "; the player cannot read that — replanning");
    // The process must be gone before the ladder starts, because its attempts write into the same
    // folder. A second round would only copy the same codec again, hence the return.
    winner_->KillTree();
    winner_->Dispose();
    winner_ = nullptr;
    return;
  }
}

// Plans from the best knowledge at hand: the source probe, else the blind copy's first segment,
// else the probe still running. Without any of them planning_ stays none and Plan has to manage
// with that.
void RemuxSessions::Opening::Ladder() {
  using media::CodecLadder;
  if (probe_result_)
    planning_ = probe_result_;
  else if (blind_probe_)
    planning_ = blind_probe_;
  else if (!winner_ && race_) {
    // Ends only with the probe's answer or a cancel. The time spent here still shortens Left() for
    // the rungs that follow.
    race_->WaitFor(std::nullopt, cancel_);
    planning_ = race_->Result();
  }
  copy_sound_ = planning_ && CodecLadder::CanCopyAudio(*planning_, request_.audio_index);
  if (winner_) return;
  host::LogLine(CodecLadder::ProbeLine(planning_, request_.client, copy_sound_));
  host::LogLine("[remux] " + media::ConversionReasons::Spell(media::ConversionReasons::Of(
                                 planning_, request_.transcode, request_.client, request_.audio_index)));
  for (auto& attempt : CodecLadder::Plan(planning_, request_.candidate_urls, request_.transcode, request_.client,
                                         CodecLadder::CurrentPlatform(), &owner_.encoders_)) {
    // The blind copy has already tried exactly this combination. The same mode on the second
    // candidate address differs in url and stays in the ladder.
    if (blind_ && attempt.mode == blind_->mode && attempt.url == blind_->url &&
        attempt.segment_type == blind_->segment_type)
      continue;
    ladder_.push_back(std::move(attempt));
  }
  const int size = static_cast<int>(ladder_.size());
  for (int index = 0; index < size && !winner_; ++index) {
    if (Left() <= kLeastLeft) break;
    // The long first wait is spent once: if the blind copy ran, even rung 0 gets later_wait_. With
    // 5 s left and a wait of 8 s, the rung would get 5 s.
    const milliseconds wait = std::min<milliseconds>(index == 0 && !blind_ ? first_wait_ : later_wait_, Left());
    const auto& attempt = ladder_[static_cast<std::size_t>(index)];
    if (silent_.contains(attempt.url)) {
      host::LogLine("[remux] skipping " + attempt.mode + ": that address already sent nothing");
      continue;
    }
    // Two unreadable tries are enough, wherever they came from: a live blind copy that failed this
    // way in both rounds makes the ladder pass over that address from the start.
    if (const auto it = unreadable_.find(attempt.url); it != unreadable_.end() && it->second >= 2) {
      host::LogLine("[remux] skipping " + attempt.mode + ": nothing at that address could be read, and no encoder changes that");
      continue;
    }
    if (!IsCopyMode(attempt.mode)) ++converting_;
    host::LogLine(CodecLadder::AttemptLine(index, size, attempt.mode, wait, attempt.url));
    if (index > 0 || blind_) Note(media::OpeningReports::kAnotherWayIn);
    const auto reached = Reachable(attempt);
    const auto step = Step(reached, copy_sound_, planning_, wait);
    LearnFrom(step, attempt);
    // Set before Learned, so that Abandon finds the process if that call throws.
    if (step.process) winner_ = step.process;
    Learned(reached, attempt, step.process != nullptr);
    if (!step.failure_text.empty()) last_failure_ = step.failure_text;
    if (step.process) {
      subtitle_ = step.subtitle_index;
      host::LogLine("[remux] " + id_ + " ready with mode=" + attempt.mode);
      return;
    }
    // A refusal is recorded only when the encoder itself failed; a dead address says nothing about
    // what the machine can do. The height stored is that of the picture tried: the reduced one for
    // a "/smaller" mode, else the source's, or 0 when unknown.
    if (owner_.machine_ && step.encoder_failed && !IsCopyMode(attempt.mode)) {
      const int height = attempt.mode.ends_with("/smaller") ? CodecLadder::kSmallerHeight
                                                            : (planning_ ? planning_->height : 0);
      owner_.machine_->Refused(media::MachineCapability::Named(attempt.video_args), height, cancel_);
    }
  }
}

// One last attempt for the case where copied sound kept the output header from being written. It
// needs time left and copy_sound_ set, for without copied sound this would only repeat a rung.
void RemuxSessions::Opening::SoundRetry() {
  if (winner_ || !header_failed_ || !copy_sound_ || Left() <= kLeastLeft) return;
  // The last rung is taken again with only the sound handled differently; the blind attempt stands
  // in when the ladder is empty.
  const media::RemuxAttempt* retry = !ladder_.empty() ? &ladder_.back() : (blind_ ? &*blind_ : nullptr);
  if (!retry) return;
  host::LogLine("[remux] no rung could carry the sound as it is; converting it and asking once more");
  const auto reached = Reachable(*retry);
  const milliseconds wait = std::min<milliseconds>(later_wait_, Left());
  const auto step = Step(reached, false, planning_, wait);
  if (step.process) {
    winner_ = step.process;
    subtitle_ = step.subtitle_index;
  } else if (!step.failure_text.empty()) {
    last_failure_ = step.failure_text;
  }
}

RemuxStarted RemuxSessions::Opening::Finish() {
  // A run without an exit code counts as 0, and so does one that has already ended well, as a
  // short file may. A non-zero code turns the winner into a failure.
  const std::optional<int> exit_code = winner_ ? winner_->ExitCode() : std::optional<int>();
  const int last_exit = exit_code ? *exit_code : 0;
  if (winner_ && last_exit == 0) {
    // The tracks are stored under every candidate, not just the address that played, so a later
    // request finds them whichever it lists.
    for (const auto& address : request_.candidate_urls) owner_.RememberWhatTheSourceCarries(address, *winner_);
    auto session = std::make_shared<Session>();
    const auto now = owner_.clock_.Now();
    session->id = id_;
    session->process = winner_;
    session->directory = folder_;
    session->created_at = now;
    session->server_id = request_.server_id;
    // The starting mark for HasStalled, which measures progress as a change from this value.
    session->produced = SessionFolder::ProgressMark(folder_);
    session->last_progress = now;
    session->stream_id = request_.stream_id;
    session->live = request_.live;
    session->rewind = request_.rewind.value_or(LiveRewindPlan::Off());
    // SegmentAt subtracts this from the viewer's position, so a negative request is stored as 0.
    session->start_offset_ms = std::max<int64_t>(0, request_.offset_ms);
    session->from_provider = SomeOverHttp(request_.candidate_urls);
    owner_.Register(std::move(session));
    registered_ = true;
    if (owner_.reports_ && request_.opening) owner_.reports_->Finish(*request_.opening);
    return RemuxStarted{id_, std::nullopt, subtitle_};
  }
  if (winner_) {
    winner_->KillTree();
    winner_->Dispose();
  }
  SessionFolder::Remove(folder_);
  // Works on the folder's last known facts: what was planned, how many rungs converted and the
  // last failure text.
  const auto key = media::CodecLadder::FailureMessage(planning_, request_.client, converting_, last_failure_);
  host::LogLine("[remux] gave up after " + std::to_string(ladder_.size()) + " attempt(s), " +
                std::to_string(converting_) + " of them converting, " +
                (winner_ ? "last exit " + std::to_string(last_exit) : std::string("none of them started")) +
                ": " + secrets_.Scrub(last_failure_.empty() ? "the source gave no reason" : last_failure_));
  // Cleared only now, because the log line above still uses it to tell a run that died from none
  // having started.
  winner_ = nullptr;
  owner_.LeavePreparing(id_);
  return RemuxStarted{std::nullopt, key, -1};
}

// Clean-up for the exception path. Once registered_ is set, the process belongs to the Session and
// is not killed here.
void RemuxSessions::Opening::Abandon() {
  if (winner_ && !registered_) {
    winner_->KillTree();
    winner_->Dispose();
  }
  owner_.LeavePreparing(id_);
  SessionFolder::Remove(folder_);
}

// The references must outlive this object. The pointers may be null, and each use of them is
// guarded.
RemuxSessions::RemuxSessions(const host::AppPaths& paths, media::IMediaRunner& runner, IEdgeMemory& edges,
                             IProviderCapabilities& capabilities, media::ISourceProbe& probe,
                             const IRemuxClock& remux_clock, const host::IClock& clock,
                             const media::IEncoderCatalogue& encoders, media::IMachineCapability* machine,
                             ITrackMemory* tracks, IProviderLine* line, ILivePreviews* previews,
                             media::IOpeningReports* reports)
    : paths_(paths),
      runner_(runner),
      edges_(edges),
      capabilities_(capabilities),
      probe_(probe),
      remux_clock_(remux_clock),
      clock_(clock),
      encoders_(encoders),
      machine_(machine),
      tracks_(tracks),
      line_(line),
      previews_(previews),
      reports_(reports),
      attempts_(runner, remux_clock) {}

// The budget starts first, so stopping previews and taking the line count against it. An empty
// candidate list is refused here because Opening::Run takes the first entry without asking.
RemuxStarted RemuxSessions::Start(const RemuxRequest& request, std::stop_token cancel) {
  if (request.candidate_urls.empty()) return RemuxStarted{std::nullopt, "playback.could_not_start", -1};
  auto elapsed = remux_clock_.StartBudget();
  if (previews_) previews_->Stop();
  if (line_ && SomeOverHttp(request.candidate_urls)) line_->Take(kWatching, kWatchingLease, cancel);
  // Keeps the line while this opening runs: MakeRoomFor may stop the last session, and
  // ReleaseLineWhenIdle would then find the map empty.
  ++openings_;
  // Declared before `opening` and so destroyed after it: the probe thread has been joined before
  // the line can be released, also when Run throws. The count drops first, or the idle test could
  // not succeed.
  struct Settle {
    RemuxSessions& owner;
    ~Settle() {
      --owner.openings_;
      owner.ReleaseLineWhenIdle();
    }
  } settle{*this};
  Opening opening(*this, request, std::move(elapsed), cancel);
  return opening.Run();
}

// 16 bytes give 32 hex digits, of which the first 10 are kept: 40 random bits.
std::string RemuxSessions::NewSessionId() {
  return security::Hex(security::RandomBytes(16)).substr(0, 10);
}

// The shared pointer keeps the Session object alive if another thread stops it meanwhile, though
// its process and folder may then be gone.
std::shared_ptr<RemuxSessions::Session> RemuxSessions::Find(const std::string& session_id) {
  const std::lock_guard lock(map_mutex_);
  const auto it = sessions_.find(session_id);
  return it == sessions_.end() ? nullptr : it->second;
}

// Callers walk this copy instead of the map, so they can read folders or call Stop, which takes
// map_mutex_ itself, without holding the lock.
std::vector<std::shared_ptr<RemuxSessions::Session>> RemuxSessions::Snapshot() {
  const std::lock_guard lock(map_mutex_);
  std::vector<std::shared_ptr<Session>> all;
  all.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_) all.push_back(session);
  return all;
}

void RemuxSessions::Register(std::shared_ptr<Session> session) {
  const std::lock_guard lock(map_mutex_);
  preparing_.erase(session->id);
  sessions_[session->id] = std::move(session);
}

void RemuxSessions::LeavePreparing(const std::string& id) {
  const std::lock_guard lock(map_mutex_);
  preparing_.erase(id);
}

// The line is kept while a session or an opening exists. The lock covers only the look at the map,
// not the call to line_.
void RemuxSessions::ReleaseLineWhenIdle() {
  if (!line_) return;
  bool idle = false;
  {
    const std::lock_guard lock(map_mutex_);
    idle = sessions_.empty();
  }
  if (idle && openings_.load() == 0) line_->Release(kWatching);
}

// Stops the oldest sessions of the same account until one more stream fits. With a limit of 2 and
// 2 sessions, 2 - 2 + 1 = 1 is stopped; with 1 session the excess is 0 and nothing happens. An
// unknown limit or a local file needs no room.
void RemuxSessions::MakeRoomFor(const RemuxRequest& request) {
  if (request.connection_limit <= 0 || request.server_id <= 0) return;
  auto sessions = Snapshot();
  std::erase_if(sessions, [&](const auto& session) { return session->server_id != request.server_id; });
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const auto& a, const auto& b) { return a->created_at < b->created_at; });
  const auto count = static_cast<int64_t>(sessions.size());
  const int64_t excess = count - request.connection_limit + 1;
  for (int64_t i = 0; i < excess && i < count; ++i) {
    const auto& session = sessions[static_cast<std::size_t>(i)];
    host::LogLine("[remux] " + session->id + " stopped: the subscription allows " +
                  std::to_string(request.connection_limit) + " stream(s) at once");
    Stop(session->id);
  }
}

// Not each kind of process can report tracks, hence the cast. An empty list is not stored.
void RemuxSessions::RememberWhatTheSourceCarries(const std::string& address, media::IMediaProcess& run) {
  if (!tracks_) return;
  const auto* reports = dynamic_cast<const media::IReportsTracks*>(&run);
  if (!reports) return;
  const auto tracks = reports->Tracks();
  if (tracks && !tracks->empty()) tracks_->Remember(address, *tracks);
}

// Counts registered sessions only, not openings still in preparation. A local file has no account
// and gives 0.
int RemuxSessions::ActiveFor(int64_t server_id) {
  if (server_id <= 0) return 0;
  const std::lock_guard lock(map_mutex_);
  return static_cast<int>(std::count_if(sessions_.begin(), sessions_.end(),
                                        [server_id](const auto& entry) { return entry.second->server_id == server_id; }));
}

// The entry leaves the map under the lock, so of two simultaneous calls one does the work and the
// other gets false. Killing and deleting follow outside the lock, the process first so that it
// stops writing into the folder.
bool RemuxSessions::Stop(const std::string& session_id) {
  std::shared_ptr<Session> session;
  {
    const std::lock_guard lock(map_mutex_);
    const auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return false;
    session = std::move(it->second);
    sessions_.erase(it);
  }
  session->process->KillTree();
  session->process->Dispose();
  SessionFolder::Delete(session->directory / "stream.m3u8");  // the player stops asking first
  SessionFolder::Remove(session->directory);
  ReleaseLineWhenIdle();
  return true;
}

nlohmann::ordered_json RemuxSessions::Describe() {
  auto all = nlohmann::ordered_json::object();
  const auto now = clock_.Now();
  for (const auto& session : Snapshot()) {
    all[session->id] = nlohmann::ordered_json{{"pid", session->process->Id()},
                                              {"dir", session->directory.string()},
                                              {"age_seconds", WholeSeconds(now - session->created_at)},
                                              {"running", !session->process->HasExited()}};
  }
  return all;
}

// Without has_position the last reported position stays in force. The new state takes effect at
// once, since Observe decides on holding or releasing before it answers.
SessionBuffer RemuxSessions::SetPaused(const std::string& session_id, bool paused, bool has_position,
                                       int64_t position_ms, int64_t target_ms) {
  const auto session = Find(session_id);
  if (!session) return SessionBuffer::None();
  session->paused = paused;
  session->target_ms = std::max<int64_t>(0, target_ms);
  if (has_position) session->position_ms = std::max<int64_t>(0, position_ms);
  if (!paused) session->last_progress = clock_.Now();  // the stall count starts afresh
  return Observe(*session);
}

// More than a query: a new position can shrink the buffer below the target, and Observe then
// resumes the process.
SessionBuffer RemuxSessions::Status(const std::string& session_id, bool has_position, int64_t position_ms) {
  const auto session = Find(session_id);
  if (!session) return SessionBuffer::None();
  if (has_position) session->position_ms = std::max<int64_t>(0, position_ms);
  return Observe(*session);
}

// Holds a paused session once its buffer reaches the target and releases it when the viewer
// resumes or the buffer falls below: paused with a target of 60000, a buffer of 60000 holds and
// 59999 releases.
SessionBuffer RemuxSessions::Observe(Session& session) {
  const auto segments = SessionFolder::SegmentFiles(session.directory);
  const int64_t produced = SessionFolder::ProducedMs(session.directory, static_cast<int64_t>(segments.size()));
  const int64_t buffer = PauseBuffer::BufferMs(produced, session.position_ms);
  if (session.paused && buffer >= session.target_ms) {
    // A failed Hold leaves the flag false, and a failed release below leaves it true, so the next
    // Observe tries again.
    if (!session.holding) session.holding = Hold(session);
  } else if (session.holding) {
    const bool released = Release(session);
    session.holding = !released;
    // Reap gives the line up while all provider sessions are held, so a resumed one has to claim
    // it again.
    if (released && session.from_provider && line_) line_->Claim(kWatching, kWatchingLease);
  }
  std::vector<std::string> names;
  names.reserve(segments.size());
  for (const auto& segment : segments) names.push_back(segment.path);
  SessionBuffer status;
  status.found = true;
  status.session_id = session.id;
  status.paused = session.paused;
  status.holding = session.holding;
  status.buffer_ms = buffer;
  status.produced_ms = produced;
  status.position_ms = session.position_ms;
  status.target_ms = session.target_ms;
  status.running = !session.process->HasExited();
  status.age_seconds = WholeSeconds(clock_.Now() - session.created_at);
  // Derived from the highest segment number, so trimming old files does not lower it as it does
  // produced_ms: a highest number of 41 gives 42 × 3000 = 126000.
  status.produced_total_ms = LiveBuffer::SegmentDurationMs(LineHealth::SegmentsWritten(names));
  status.server_id = session.server_id;
  status.stream_id = session.stream_id;
  status.live = session.live;
  return status;
}

// A process that cannot be suspended gives false, so the session is not shown as holding while it
// goes on producing.
bool RemuxSessions::Hold(Session& session) {
  auto* run = dynamic_cast<media::ISuspendableProcess*>(session.process.get());
  if (!run) return false;
  const bool held = run->Suspend();
  if (held) host::LogLine("[remux] " + session.id + " held: the pause buffer is full");
  return held;
}

// Here a process without suspend support gives true, which clears the holding flag instead of
// retrying for ever.
bool RemuxSessions::Release(Session& session) {
  auto* run = dynamic_cast<media::ISuspendableProcess*>(session.process.get());
  if (!run) return true;
  const bool released = run->Resume();
  if (released) host::LogLine("[remux] " + session.id + " released: the viewer is watching again");
  return released;
}

void RemuxSessions::Trim(Session& session) {
  if (!session.rewind.enabled) return;
  for (const auto& path : LiveBuffer::Overflow(SessionFolder::SegmentFiles(session.directory), session.rewind.max_bytes))
    SessionFolder::Delete(path);
}

// The same channel may have several sessions; the one created last answers. Sessions that are not
// live are passed over.
LiveRewindView RemuxSessions::Rewind(int64_t server_id, int64_t stream_id) {
  std::shared_ptr<Session> newest;
  for (const auto& session : Snapshot()) {
    if (!session->live || session->server_id != server_id || session->stream_id != stream_id) continue;
    if (!newest || session->created_at > newest->created_at) newest = session;
  }
  if (!newest) return LiveRewindView::None();
  // Trimmed before measuring, so that size and oldest time describe what remains.
  Trim(*newest);
  const auto segments = SessionFolder::SegmentFiles(newest->directory);
  LiveRewindView view;
  view.session_id = newest->id;
  view.window_ms = SessionFolder::ProducedMs(newest->directory, static_cast<int64_t>(segments.size()));
  view.oldest_ms = SessionFolder::OldestMs(segments);
  view.bytes = LiveBuffer::TotalBytes(segments);
  view.max_bytes = newest->rewind.max_bytes;
  view.limit_ms = newest->rewind.window_ms;
  return view;
}

std::optional<std::string> RemuxSessions::SegmentAt(const std::string& session_id, int64_t position_ms) {
  const auto session = Find(session_id);
  if (!session) return std::nullopt;
  const auto segments = SessionFolder::SegmentFiles(session->directory);
  if (segments.empty()) return std::nullopt;
  // Positions count from the start of the source, files from where the session began. With an
  // offset of 600000 and 3-second segments, position 607500 leaves 7500, which is index 2, the
  // third file present. Positions outside the range get the first or last file.
  const int64_t offset = std::max<int64_t>(0, position_ms - session->start_offset_ms);
  const int64_t index = std::clamp<int64_t>(offset / LiveBuffer::kSegmentMs, 0, static_cast<int64_t>(segments.size()) - 1);
  return segments[static_cast<std::size_t>(index)].path;
}

// Returns how many sessions it chose to stop. Stopping waits until all have been looked at.
int RemuxSessions::Reap() {
  const auto now = clock_.Now();
  const auto sessions = Snapshot();
  // Renews the lease while a provider session is running unheld and gives the line up when all are
  // held; with no provider session it is left alone. The holding flags are those of earlier
  // Observe calls.
  if (line_) {
    bool any = false, some_not_held = false;
    for (const auto& session : sessions) {
      if (!session->from_provider) continue;
      any = true;
      some_not_held = some_not_held || !session->holding;
    }
    if (some_not_held)
      line_->Claim(kWatching, kWatchingLease);
    else if (any)
      line_->Release(kWatching);
  }
  std::vector<std::string> chosen;
  for (const auto& session : sessions) {
    const auto exit_code = session->process->ExitCode();
    // An exit code of 0 is no reason to stop: the finished segments can still be watched until the
    // age limit.
    if (exit_code && *exit_code != 0) {
      chosen.push_back(session->id);
      continue;
    }
    if (now - session->created_at > media::CodecLadder::kSessionAgeLimit) {
      chosen.push_back(session->id);
      continue;
    }
    Trim(*session);
    // Called for its effect, not its answer: a paused session gets held even if nobody asks for
    // its status.
    Observe(*session);
    if (HasStalled(*session, now)) {
      host::LogLine("[remux] " + session->id + " stopped: still running, and no new segment for " +
                    std::to_string(WholeSeconds(now - session->last_progress.load())) + "s");
      chosen.push_back(session->id);
    }
  }
  for (const auto& id : chosen) Stop(id);
  PurgeOrphanDirectories();
  return static_cast<int>(chosen.size());
}

// Finished and paused sessions cannot stall. A different mark, higher or lower, counts as progress
// and restarts the clock; otherwise the session has stalled once the time since then exceeds the
// startup budget.
bool RemuxSessions::HasStalled(Session& session, TimePoint now) {
  if (session.process->HasExited() || session.paused) return false;
  const int64_t mark = SessionFolder::ProgressMark(session.directory);
  if (mark != session.produced) {
    session.produced = mark;
    session.last_progress = now;
    return false;
  }
  return now - session.last_progress.load() > media::CodecLadder::kStartupBudget;
}

int RemuxSessions::StopAll() {
  int stopped = 0;
  for (const auto& session : Snapshot()) stopped += Stop(session->id) ? 1 : 0;
  // Clears leftovers that belong to no session too, then sets up the empty root again for the next
  // opening.
  SessionFolder::Remove(paths_.hls_dir);
  std::error_code error;
  fs::create_directories(paths_.hls_dir, error);
  return stopped;
}

int RemuxSessions::PurgeOrphanDirectories() {
  std::error_code error;
  if (!fs::is_directory(paths_.hls_dir, error)) return 0;
  std::vector<fs::path> children;
  // The names are collected first, so that nothing is deleted from a directory while it is being
  // iterated.
  for (const auto& entry : fs::directory_iterator(paths_.hls_dir)) {
    std::error_code kind_error;
    if (entry.is_directory(kind_error)) children.push_back(entry.path());
  }
  int removed = 0;
  for (const auto& child : children) {
    const auto name = child.filename().string();
    bool kept = false;
    {
      // Looked up after the listing was taken. Since an id is registered before its folder exists,
      // a listed folder still in preparation is found here.
      const std::lock_guard lock(map_mutex_);
      kept = sessions_.contains(name) || preparing_.contains(name);
    }
    if (kept) continue;
    SessionFolder::Remove(child);
    ++removed;
  }
  return removed + PurgeDeadInstances();
}

int RemuxSessions::PurgeDeadInstances() {
  const fs::path parent = paths_.hls_dir.parent_path();
  // Only the program's own per-user HLS root holds other instances' folders.
  const auto root_name = parent.filename().string();
  // Accepts a parent such as morvanta-hls or morvanta-hls-1000. Under another parent, a folder
  // that merely has a number for a name could belong to something else.
  if (parent.empty() || (root_name != "morvanta-hls" && !root_name.starts_with("morvanta-hls-"))) return 0;
  std::error_code error;
  if (!fs::is_directory(parent, error)) return 0;
  std::vector<fs::path> children;
  for (const auto& entry : fs::directory_iterator(parent)) {
    std::error_code kind_error;
    if (entry.is_directory(kind_error)) children.push_back(entry.path());
  }
  const auto own = paths_.hls_dir.filename().string();
  int removed = 0;
  for (const auto& child : children) {
    const auto name = child.filename().string();
    if (name == own) continue;
    const auto number = ProcessNumber(name);
    // Sibling folders are named after process ids. Names that are not numbers stay, and so does a
    // folder whose number is in use again, until that process ends.
    if (!number || IsRunning(*number)) continue;
    SessionFolder::Remove(child);
    ++removed;
  }
  return removed;
}

bool RemuxSessions::IsRunning(int64_t process_id) {
  // Zero and negative ids would address process groups in kill, and a number beyond pid_t would
  // change in the cast, so both count as not running.
  if (process_id <= 0 || process_id > std::numeric_limits<pid_t>::max()) return false;
  // Signal 0 delivers nothing and only tests whether the process exists. An error other than
  // ESRCH, such as EPERM for another user's process, still means that it is there.
  return ::kill(static_cast<pid_t>(process_id), 0) == 0 || errno != ESRCH;
}

}  // namespace morvanta::live
