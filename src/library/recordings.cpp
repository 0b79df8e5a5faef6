/*
 * Captures provider streams into files and keeps three things in step: the process in `sessions_`,
 * the row in `recordings` and the file on disk. A start reserves its file, tries the candidate
 * addresses, inserts the row and then registers the session. Ending goes through Kill, which takes
 * the session out of the map, and Close, which moves the row out of 'recording'. Start, List, Get
 * and Reap run SyncStates first, so captures that have ended are settled before rows are read. The
 * mutex guards only `sessions_` and `starting_`; process, file and database work is done outside
 * it.
 */
#include "library/recordings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "data/json_numbers.h"
#include "data/preferences.h"
#include "host/cancellation.h"
#include "host/log.h"
#include "library/recording_rules.h"
#include "media/codec_ladder.h"
#include "media/media_inspection.h"
#include "security/crypto.h"

namespace morvanta::library {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const std::string kSelectRows = "SELECT " + std::string(Recordings::kColumns) + " FROM recordings";

// An empty path, a missing file and a file system error all give 0, so callers treat "no file" and
// "no bytes" alike.
int64_t FileLength(const std::string& path) {
  if (path.empty()) return 0;
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : static_cast<int64_t>(size);
}

void DeleteFile(const std::string& path) {
  if (path.empty()) return;
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Empties a reserved file between attempts, so that it stays ours for the next one.
void EmptyFile(const std::string& path) {
  std::error_code ignored;
  fs::resize_file(path, 0, ignored);
}

// Creates `path` unless something exists there. True when it was created.
bool Reserve(const fs::path& path) {
  // O_EXCL makes the check and the creation one step, so two starts with the same title at the
  // same minute cannot both get this name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // Only a taken name lets the caller try another. A failure such as a missing folder would repeat
  // for the next name too, and the last loop of FreeFilePath would then not end, so it is thrown.
  if (errno == EEXIST) return false;
  throw fs::filesystem_error("cannot create the recording file", path, std::error_code(errno, std::generic_category()));
}

// A missing column, a null and a value that is not text all read as "".
std::string Text(const Json& row, const char* name) {
  const auto it = row.find(name);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t Number(const Json& row, const char* name) {
  const auto it = row.find(name);
  return it == row.end() ? 0 : data::JsonNumbers::Read(*it);
}

// (now − started_at) in whole seconds, floored at 0, as ms; 0 without a start.
int64_t LiveElapsedMs(const Json& row, int64_t now) {
  const auto it = row.find("started_at");
  if (it == row.end() || it->is_null()) return 0;
  // With started_at 1,000 and now 1,090 this gives 90,000 ms. The floor covers a system clock set
  // back since the start.
  return std::max<int64_t>(0, now - data::JsonNumbers::Read(*it)) * 1000;
}

// Seconds with at most one decimal, without a trailing ".0".
std::string Seconds(milliseconds span) {
  // Adding 50 rounds to the nearest tenth: 1,250 ms becomes 13 tenths, "1.3", and 30,000 ms
  // becomes 300 tenths, "30".
  const int64_t tenths = (span.count() + 50) / 100;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text;
}

// Whole hours only: the cast drops the rest, so 90 minutes give 1.
int64_t Hours(data::RecordingLimits::Span span) {
  return std::chrono::duration_cast<std::chrono::hours>(span).count();
}

}  // namespace

Recordings::Recordings(const data::Database& database, RecordingPaths& paths, data::RecordingLimits defaults,
                       media::IRecordingPipeline& pipeline, media::IMediaInspector& inspector,
                       const live::IRemuxClock& remux_clock, host::IClock& clock, live::IProviderLine* line)
    : database_(database),
      paths_(paths),
      defaults_(defaults),
      pipeline_(pipeline),
      inspector_(inspector),
      remux_clock_(remux_clock),
      clock_(clock),
      line_(line) {}

// Ends the processes without closing their rows, which stay 'recording' until CloseAbandoned finds
// them in a later run. The map is swapped out first so that the kills happen outside the lock.
Recordings::~Recordings() {
  std::map<int64_t, std::shared_ptr<Session>> left;
  {
    const std::lock_guard lock(mutex_);
    left.swap(sessions_);
  }
  for (auto& [id, session] : left) {
    session->process->KillTree();
    session->process->Dispose();
  }
}

std::string Recordings::AttemptLine(std::size_t index, std::size_t count, std::string_view url, milliseconds wait) {
  return "[recording] attempt " + std::to_string(index + 1) + "/" + std::to_string(count) +
         " item=" + media::CodecLadder::LastSegment(url) + " wait=" + Seconds(wait) + "s";
}

// The limits are asked for at each use instead of being kept in a member, so callers must not
// assume that two calls return the same values.
data::RecordingLimits Recordings::CurrentLimits(std::stop_token cancel) const {
  return data::Preferences::Limits(database_, defaults_, cancel);
}

std::string Recordings::FreeFilePath(std::string_view title, std::chrono::system_clock::time_point started_at) const {
  const std::string name = RecordingRules::FileName(title, started_at);
  for (int n = 1; n <= 99; ++n) {
    const fs::path path = paths_.Current() / RecordingRules::NumberedFileName(name, n);
    if (Reserve(path)) return path.string();
  }
  // Reached when all 99 readable names are taken. The loop ends with a free name or with the
  // exception from Reserve.
  for (;;) {
    const fs::path path = paths_.Current() / (security::Hex(security::RandomBytes(16)) + ".mkv");
    if (Reserve(path)) return path.string();
  }
}

bool Recordings::Busy() const {
  const std::lock_guard lock(mutex_);
  return !sessions_.empty() || !starting_.empty();
}

void Recordings::ForgetStart(const std::string& path) {
  const std::lock_guard lock(mutex_);
  starting_.erase(path);
}

// An unknown server or a null limit counts as more than one stream, and Start then takes the line
// without asking whether it is watched.
bool Recordings::CarriesOneStream(int64_t server_id, std::stop_token cancel) const {
  const auto row = database_.QuerySingle("SELECT max_connections FROM servers WHERE id=?", {server_id}, cancel);
  if (!row) return false;
  const auto it = row->find("max_connections");
  return it != row->end() && !it->is_null() && data::JsonNumbers::Read(*it) == 1;
}

RecordingStarted Recordings::Start(const RecordingRequest& request, std::stop_token cancel) {
  // Settles captures that have already ended, so that their rows do not count as running in the
  // check below.
  SyncStates(cancel);
  // The kind is part of the match, so a time-shift and another kind of recording of the same
  // content can run side by side.
  if (database_.QuerySingle("SELECT id FROM recordings WHERE state='recording' AND server_id=? AND content_type=? "
                            "AND content_id=? AND kind=? LIMIT 1",
                            {request.server_id, request.content_type, request.content_id, request.kind}, cancel)) {
    return RecordingStarted::Refused(RecordingErrors::kAlreadyRecording);
  }
  // Runs before the total is added up, so that expired recordings make room for this one.
  EnforceRetention(cancel);
  const data::RecordingLimits limits = CurrentLimits(cancel);
  int64_t total = 0;
  for (const RecordingSummary& summary : Summaries(cancel)) total += summary.size_bytes;
  // Retention is content with a total equal to the cap, but a start needs it below: with a cap of
  // 100 and 100 bytes in use, it is refused.
  if (total >= limits.max_total_bytes) return RecordingStarted::Refused(RecordingErrors::kFolderFull);

  // Taken before the attempts, so the time spent waiting for a first byte counts in the live
  // length and against the planned length.
  const TimePoint started_at = clock_.Now();
  std::string path;
  try {
    fs::create_directories(paths_.Current());
    path = FreeFilePath(request.title, started_at);
  } catch (const fs::filesystem_error& e) {
    host::LogLine(std::string("[recording] cannot use the recordings folder: ") + e.what());
    // Nothing has been reserved, counted or leased yet, so there is nothing to undo.
    return RecordingStarted::Refused(RecordingErrors::kNotStarted);
  }
  {
    // From here the start counts as under way, before the line is taken, so that a failing start
    // elsewhere never lets the line go under this one.
    const std::lock_guard lock(mutex_);
    starting_.insert(path);
  }
  // Until the capture is registered: the reserved file goes and the start is counted out.
  auto give_up = [&] {
    DeleteFile(path);
    // Must come before Busy, which would otherwise find this start's own entry and keep the line
    // held.
    ForgetStart(path);
    if (line_ != nullptr && !Busy()) line_->Release(kHolder);
  };

  Attempted attempted;
  try {
    if (line_ != nullptr) {
      if (CarriesOneStream(request.server_id, cancel)) {
        if (!line_->TakeUnlessWatched(kHolder, kLease, cancel)) {
          host::LogLine("[recording] the one line this subscription has is being watched; waiting");
          // Undone by hand and not through give_up, because this call did not get the line and so
          // has none to release.
          DeleteFile(path);
          ForgetStart(path);
          return RecordingStarted::Refused(RecordingErrors::kLineWatched);
        }
      } else {
        line_->Take(kHolder, kLease, cancel);
      }
    }
    attempted = RunAttempts(request, path, cancel);
  } catch (...) {
    // RunAttempts has dropped its own process by the time it throws; what remains is the file, the
    // entry in `starting_` and the line.
    give_up();
    throw;
  }
  if (!attempted.process) {
    give_up();
    return RecordingStarted::Refused(RecordingErrors::kNotStarted);
  }

  std::optional<Json> row;
  try {
    // Called without `cancel`: the capture is already writing, and a cancellation arriving now
    // does not interrupt the insert. RETURNING hands back the new id together with the row.
    row = database_.QuerySingle(
        "INSERT INTO recordings (server_id, content_type, content_id, title, kind, state, file_path, started_at, "
        "ended_at, size_bytes, duration_ms) VALUES (?, ?, ?, ?, ?, 'recording', ?, ?, NULL, 0, ?) RETURNING " +
            std::string(kColumns),
        {request.server_id, request.content_type, request.content_id, request.title, request.kind, path,
         std::chrono::duration_cast<std::chrono::seconds>(started_at.time_since_epoch()).count(),
         request.duration_ms});
    if (!row) throw std::runtime_error("the new recording row was not returned");
    auto session = std::make_shared<Session>();
    session->id = Number(*row, "id");
    session->process = std::move(attempted.process);
    session->file_path = path;
    session->kind = request.kind;
    session->started_at = started_at;
    session->planned = attempted.planned;
    // The stall clock starts with the capture; `written` is still 0, so the first look that finds
    // bytes moves it forward.
    session->last_progress = started_at.time_since_epoch().count();
    const std::lock_guard lock(mutex_);
    // Registering the session and dropping the start share one lock, so Busy and CloseAbandoned
    // find the capture in one set or the other at any moment.
    sessions_.emplace(session->id, session);
    starting_.erase(path);
  } catch (...) {
    // Still set only when the failure came before the process moved into its session, as with a
    // failed insert. The lock taken above is already released here, which give_up needs because it
    // locks the mutex itself.
    if (attempted.process) {
      attempted.process->KillTree();
      attempted.process->Dispose();
    }
    give_up();
    throw;
  }
  host::LogLine("[recording] " + std::to_string(Number(*row, "id")) + " started, kind=" + request.kind);
  // Fills in the size and length as they are now, so the caller sees the row as Get would show it.
  Refresh(*row, clock_.UnixSeconds());
  return {std::move(row), std::nullopt};
}

// Tries the candidates in order under one shared startup budget; the first whose file gets a byte
// wins. With 75 s and four silent candidates the waits are 30, 20, 20 and the remaining 5 s, less
// whatever starting and killing the processes took. An empty result means that none delivered.
Recordings::Attempted Recordings::RunAttempts(const RecordingRequest& request, const std::string& path,
                                              std::stop_token cancel) {
  const data::RecordingLimits limits = CurrentLimits(cancel);
  const live::ElapsedFunction elapsed = remux_clock_.StartBudget();
  const bool timeshift = request.kind == "timeshift";
  const milliseconds planned = std::chrono::duration_cast<milliseconds>(limits.DurationFor(request.kind));
  const std::size_t count = request.candidate_urls.size();
  for (std::size_t i = 0; i < count; ++i) {
    const milliseconds remaining = std::chrono::duration_cast<milliseconds>(media::CodecLadder::kStartupBudget) - elapsed();
    if (remaining <= kLastAttempt) break;
    const milliseconds wait = std::min<milliseconds>(i == 0 ? kFirstWait : kLaterWait, remaining);
    const std::string& url = request.candidate_urls[i];
    host::LogLine(AttemptLine(i, count, url, wait));

    media::RecordingPlan plan;
    plan.url = url;
    plan.file_path = path;
    // SyncStates watches time and growth but not size, so the byte limit depends on the plan given
    // to the pipeline.
    plan.max_bytes = timeshift ? limits.timeshift_max_bytes : limits.max_bytes_per_recording;
    plan.max_duration = planned;
    plan.user_agent = std::string(kUserAgent);
    std::unique_ptr<media::IRecordingProcess> process;
    try {
      process = pipeline_.Begin(plan);
    } catch (const host::OperationCancelled&) {
      throw;
    } catch (const std::exception& e) {
      host::LogLine(std::string("[recording] the recorder could not be started: ") + e.what());
      // Gives up the whole start, not just this candidate: the failure lies with the recorder, and
      // the next address would use the same one.
      return {};
    }
    auto drop = [&] {
      process->KillTree();
      process->Dispose();
      // Bytes that land between the last look and the kill would otherwise pass for output of the
      // next candidate.
      EmptyFile(path);
    };
    const milliseconds step = remux_clock_.Poll();
    for (milliseconds waited{0}; waited < wait;) {
      try {
        remux_clock_.Wait(step, cancel);
      } catch (const host::OperationCancelled&) {
        // The process is known only here, so it has to be ended before the exception reaches
        // Start.
        drop();
        throw;
      }
      waited += step;
      // Looked at before the exit check: a capture that wrote something and has already ended
      // still counts as started, and a later SyncStates closes its row.
      if (FileLength(path) > 0) return {std::move(process), planned};
      // A process that ended without a byte will not deliver any, so the rest of its wait goes to
      // the candidates after it.
      if (process->HasExited()) break;
    }
    drop();
  }
  return {};
}

// Records progress as well as judging it: a longer file updates `written` and `last_progress`.
// Exactly 120 s without growth is still accepted; anything over is a stall. An ended process is
// not called stalled, since SyncStates handles exits separately. Several threads may look at one
// session at once, which is why both fields are atomic.
bool Recordings::HasStalled(Session& session, TimePoint now) const {
  if (session.process->HasExited()) return false;
  const int64_t length = FileLength(session.file_path);
  if (length > session.written.load()) {
    session.written = length;
    session.last_progress = now.time_since_epoch().count();
    return false;
  }
  return now - TimePoint(TimePoint::duration(session.last_progress.load())) > kStallLimit;
}

// Closes the captures that ran out of time, stalled or exited, then rows without a capture, and
// finally settles the lease. Returns the number of rows this call closed.
int Recordings::SyncStates(std::stop_token cancel) {
  const TimePoint now = clock_.Now();
  std::vector<std::shared_ptr<Session>> snapshot;
  {
    const std::lock_guard lock(mutex_);
    // The shared pointers keep a session alive while it is examined, even if another thread takes
    // it out of the map meanwhile.
    for (const auto& [id, session] : sessions_) snapshot.push_back(session);
  }
  int closed = 0;
  for (const auto& session : snapshot) {
    const bool overdue = now - session->started_at > session->planned;
    const bool stalled = HasStalled(*session, now);
    const bool exited = session->process->HasExited();
    if (!overdue && !stalled && !exited) continue;
    const std::string id = std::to_string(session->id);
    if (overdue) host::LogLine("[recording] " + id + " reached its time limit");
    if (stalled) host::LogLine("[recording] " + id + " stopped growing; closing what was written");
    const Killed killed = Kill(session->id);
    // Without a removed session there is no planned length to pass on, so Close measures the file
    // instead.
    if (Close(session->id, killed.removed ? std::optional(killed.planned) : std::nullopt, killed.closed_cleanly,
              cancel)) {
      ++closed;
    }
  }
  closed += CloseAbandoned(cancel);
  // The lease lasts ten minutes and is renewed nowhere else in this class, so a long capture
  // relies on SyncStates running more often than that. Stop and Delete leave the line alone; it is
  // let go here once nothing is busy.
  if (line_ != nullptr) {
    if (Busy()) {
      line_->Renew(kHolder, kLease);
    } else {
      line_->Release(kHolder);
    }
  }
  return closed;
}

int Recordings::CloseAbandoned(std::stop_token cancel) {
  const Json rows = database_.Query("SELECT id, file_path FROM recordings WHERE state='recording'", {}, cancel);
  int closed = 0;
  for (const Json& row : rows) {
    const int64_t id = Number(row, "id");
    {
      const std::lock_guard lock(mutex_);
      // A new row exists shortly before its session is registered. During that gap only the file
      // path in `starting_` shows that the row is not abandoned.
      if (sessions_.contains(id) || starting_.contains(Text(row, "file_path"))) continue;
    }
    // No process is left to report an outcome, so the file decides: with bytes the row becomes
    // "completed", without them "failed".
    if (Close(id, std::nullopt, true, cancel)) ++closed;
  }
  return closed;
}

// Moves a row from 'recording' to its final state. The condition in the SELECT spares finished
// rows the file inspection; the one in the UPDATE covers a row closed by another thread during it.
// True only for the call whose UPDATE changed the row.
bool Recordings::Close(int64_t id, std::optional<milliseconds> live_limit, bool closed_cleanly, std::stop_token cancel) {
  const auto row = database_.QuerySingle(kSelectRows + " WHERE id=? AND state='recording'", {id}, cancel);
  if (!row) return false;
  const int64_t size = FileLength(Text(*row, "file_path"));
  const int64_t now = clock_.UnixSeconds();
  const int64_t playable = PlayableMs(*row, now, live_limit, cancel);
  return database_.Execute(
             "UPDATE recordings SET state=?, ended_at=?, size_bytes=?, duration_ms=? WHERE id=? AND state='recording'",
             {RecordingRules::FinalState(size, closed_cleanly), now, size, playable, id}, cancel) > 0;
}

// Erasing the session under the lock gives the shutdown to one caller; a second gets the default
// result with `removed` false. The process is ended after the lock is released, so other calls are
// not held up.
Recordings::Killed Recordings::Kill(int64_t id) {
  std::shared_ptr<Session> session;
  {
    const std::lock_guard lock(mutex_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) return {};
    session = std::move(it->second);
    sessions_.erase(it);
  }
  session->process->KillTree();
  // Anything but Failed counts as clean. An unclean end makes Close write "failed" even when the
  // file has bytes.
  const bool clean = session->process->Outcome() != media::RecordingOutcome::Failed;
  session->process->Dispose();
  if (!clean) host::LogLine("[recording] " + std::to_string(id) + " never closed its file properly");
  return {true, clean, session->planned};
}

int64_t Recordings::PlayableMs(const Json& row, int64_t now, std::optional<milliseconds> live_limit,
                               std::stop_token cancel) {
  // A live capture's length comes from the clock, capped at the plan: one planned for 3,600 s and
  // closed after 3,630 s gets 3,600,000 ms. Other content, and rows without a session, have the
  // file inspected.
  if (live_limit && Text(row, "content_type") == "live") return std::min<int64_t>(live_limit->count(), LiveElapsedMs(row, now));
  return ProbeDurationMs(Text(row, "file_path"), cancel);
}

// An empty or missing file is not inspected. A file the inspector cannot describe also gives 0.
int64_t Recordings::ProbeDurationMs(const std::string& path, std::stop_token cancel) {
  if (path.empty() || FileLength(path) == 0) return 0;
  const auto info = inspector_.Inspect(path, media::MediaInspection::RecordedFile(), cancel);
  return info ? info->duration_ms : 0;
}

// Changes the row in memory only, not the table. A running row gets its current file size, and a
// length only for live content; other content shows 0 until Close has measured the file.
void Recordings::Refresh(Json& row, int64_t now) const {
  const int64_t length = FileLength(Text(row, "file_path"));
  const auto state = row.find("state");
  if (state != row.end() && state->is_string() && *state == "recording") {
    row["size_bytes"] = length;
    row["duration_ms"] = Text(row, "content_type") == "live" ? LiveElapsedMs(row, now) : 0;
    return;
  }
  // A row whose state is missing or not text is treated as failed.
  row["state"] = RecordingRules::StateOnDisk(state != row.end() && state->is_string() ? state->get<std::string>() : "failed",
                                             length);
  if (length == 0) row["size_bytes"] = 0;
}

std::vector<RecordingSummary> Recordings::Summaries(std::stop_token cancel) const {
  const Json rows = database_.Query(
      "SELECT id, kind, state, started_at, ended_at, size_bytes, file_path FROM recordings", {}, cancel);
  std::vector<RecordingSummary> summaries;
  summaries.reserve(rows.size());
  for (const Json& row : rows) {
    RecordingSummary summary;
    summary.id = Number(row, "id");
    summary.kind = Text(row, "kind");
    summary.state = Text(row, "state");
    summary.started_at = Number(row, "started_at");
    if (const auto ended = row.find("ended_at"); ended != row.end() && !ended->is_null()) {
      summary.ended_at = data::JsonNumbers::Read(*ended);
    }
    const int64_t length = FileLength(Text(row, "file_path"));
    // A running capture counts with its present file length, a finished one with its stored size,
    // and a finished one whose file is gone with 0.
    summary.size_bytes = summary.state != "recording" && length > 0 ? Number(row, "size_bytes") : length;
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

int Recordings::EnforceRetention(std::stop_token cancel) {
  const std::vector<RecordingSummary> summaries = Summaries(cancel);
  const std::vector<int64_t> ids = RecordingRules::Expired(summaries, clock_.UnixSeconds(), CurrentLimits(cancel));
  int removed = 0;
  for (const int64_t id : ids) {
    // False when the row went away after the summaries were read, so such a row is not counted as
    // removed.
    if (Delete(id, cancel)) ++removed;
  }
  if (!ids.empty()) {
    host::LogLine("[recording] removed " + std::to_string(removed) + " recording(s) to stay inside the limits");
  }
  return removed;
}

Json Recordings::List(std::stop_token cancel) {
  SyncStates(cancel);
  // The id decides between recordings that started in the same second, which keeps the order
  // stable.
  Json rows = database_.Query(kSelectRows + " ORDER BY CASE WHEN state='recording' THEN 0 ELSE 1 END, "
                                            "started_at DESC, id DESC",
                              {}, cancel);
  const int64_t now = clock_.UnixSeconds();
  for (Json& row : rows) Refresh(row, now);
  return rows;
}

std::optional<Json> Recordings::Get(int64_t id, std::stop_token cancel) {
  SyncStates(cancel);
  auto row = database_.QuerySingle(kSelectRows + " WHERE id=?", {id}, cancel);
  if (row) Refresh(*row, clock_.UnixSeconds());
  return row;
}

// Handles a running capture, a row left open without one, and a finished row. For the last,
// neither Kill nor Close does anything, and the closing query tells it from an unknown id.
bool Recordings::Stop(int64_t id, std::stop_token cancel) {
  const Killed killed = Kill(id);
  const bool closed =
      Close(id, killed.removed ? std::optional(killed.planned) : std::nullopt, killed.closed_cleanly, cancel);
  if (killed.removed || closed) return true;
  return database_.QuerySingle("SELECT id FROM recordings WHERE id=?", {id}, cancel).has_value();
}

bool Recordings::Delete(int64_t id, std::stop_token cancel) {
  // The writer has to end before its file is removed.
  Kill(id);
  const auto row = database_.QuerySingle("SELECT file_path FROM recordings WHERE id=?", {id}, cancel);
  if (!row) return false;
  // The file goes before the row: if the statement below fails, the row still holds the path and
  // the call can be repeated, because DeleteFile accepts a missing file.
  DeleteFile(Text(*row, "file_path"));
  database_.Execute("DELETE FROM recordings WHERE id=?", {id}, cancel);
  return true;
}

int Recordings::Reap(std::stop_token cancel) {
  // Closing comes first because retention does not remove rows that are still 'recording'.
  const int closed = SyncStates(cancel);
  return closed + EnforceRetention(cancel);
}

int Recordings::Reconcile(std::stop_token cancel) {
  const int closed = CloseAbandoned(cancel);
  return closed + EnforceRetention(cancel);
}

int Recordings::StopAll(std::stop_token cancel) {
  std::vector<int64_t> ids;
  {
    const std::lock_guard lock(mutex_);
    // The ids are copied because Stop locks the same mutex through Kill, and a std::mutex must not
    // be locked twice by one thread.
    for (const auto& [id, session] : sessions_) ids.push_back(id);
  }
  int stopped = 0;
  for (const int64_t id : ids) {
    if (Stop(id, cancel)) ++stopped;
  }
  return stopped;
}

// Reads without closing anything, since SyncStates is not called. The used bytes are the same sum
// that Start compares with the cap, and the count includes running and failed rows.
Json Recordings::DescribeLimits(std::stop_token cancel) {
  const std::vector<RecordingSummary> summaries = Summaries(cancel);
  const data::RecordingLimits limits = CurrentLimits(cancel);
  int64_t used = 0;
  for (const RecordingSummary& summary : summaries) used += summary.size_bytes;
  Json out = Json::object();
  out["folder"] = paths_.Current().string();
  out["used_bytes"] = used;
  out["recording_count"] = static_cast<int64_t>(summaries.size());
  out["max_total_bytes"] = limits.max_total_bytes;
  out["max_bytes_per_recording"] = limits.max_bytes_per_recording;
  out["max_hours"] = Hours(limits.max_duration);
  out["retention_days"] = limits.retention_days;
  out["timeshift_max_bytes"] = limits.timeshift_max_bytes;
  out["timeshift_max_hours"] = Hours(limits.timeshift_max_duration);
  return out;
}

}  // namespace morvanta::library
