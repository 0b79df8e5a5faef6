// The queue's bookkeeping: requests, listing, pause and resume, limits, progress and outcome of
// the rows, the start-up tidy-up and stopping runs. The runs themselves are in download_run.cpp.
#include "library/downloads.h"

#include <cmath>
#include <limits>
#include <set>
#include <system_error>

#include "data/json_numbers.h"
#include "host/cancellation.h"
#include "host/log.h"
#include "library/download_rows.h"
#include "library/download_rules.h"

namespace morvanta::library {
// Callers take 0 as "nothing kept", so a missing file, a folder and an error all give 0 instead of
// throwing.
int64_t DownloadFiles::Length(const std::filesystem::path& path) {
  if (path.empty()) return 0;
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::is_regular_file(status)) return 0;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<int64_t>(size);
}

void DownloadFiles::Delete(const std::filesystem::path& path) {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Without secrets the shared PlainSecrets instance is used. The hold-off starts at the smallest
// value, so the first pass is not held back.
Downloads::Downloads(const data::Database& database, DownloadPaths& paths, DownloadLimits defaults,
                     IDownloadFetcher& fetcher, live::ITrackDiscovery& discovery, live::IProviderLine& line,
                     const host::IClock& clock, security::ISubscriptionSecrets* secrets,
                     std::filesystem::path published)
    : database_(database),
      paths_(paths),
      defaults_(defaults),
      fetcher_(fetcher),
      discovery_(discovery),
      line_(line),
      clock_(clock),
      secrets_(secrets ? *secrets : security::PlainSecrets::Instance()),
      published_(std::move(published)),
      hold_off_until_(std::numeric_limits<int64_t>::min()) {}

Downloads::~Downloads() {
  StopAll();
  runs_.Join();
}

// Asking twice for the same item gives the same row: the INSERT does nothing on a conflict, and
// the row is then read by its four key columns. A failed or cancelled row is queued again; one in
// another state comes back as it is. Nothing is started here; the row waits for a pass of the
// queue.
data::Json Downloads::Request(const DownloadRequest& request, std::stop_token cancel) {
  database_.Execute(
      "INSERT INTO downloads (profile_id, server_id, content_type, content_id, title, state, created_at) "
      "VALUES (@p0, @p1, @p2, @p3, @p4, 'waiting', @p5) "
      "ON CONFLICT(profile_id, content_type, content_id, server_id) DO NOTHING",
      {request.profile_id, request.server_id, request.content_type, request.content_id, request.title,
       clock_.UnixSeconds()},
      cancel);
  auto row = database_.QuerySingle(download_rows::SelectColumns(" FROM downloads WHERE profile_id = @p0 "
                                                                "AND content_type = @p1 AND content_id = @p2 "
                                                                "AND server_id = @p3"),
                                   {request.profile_id, request.content_type, request.content_id, request.server_id},
                                   cancel);
  if (!row) throw std::runtime_error("the download was removed while it was being queued");
  if (DownloadRules::CanBeRetried(download_rows::Text(*row, "state"))) {
    const int64_t id = download_rows::Int(*row, "id");
    // The state is checked once more, so a row that changed since the read is left alone, and the
    // second read returns what is really stored.
    database_.Execute(
        "UPDATE downloads SET state = 'waiting', message = '', size_bytes = 0, total_bytes = 0, finished_at = NULL "
        "WHERE id = @p0 AND state IN ('failed', 'cancelled')",
        {id}, cancel);
    row = database_.QuerySingle(download_rows::SelectColumns(" FROM downloads WHERE id = @p0"), {id}, cancel);
    if (!row) throw std::runtime_error("the download was removed while it was being queued");
  }
  return Describe(*row);
}

data::Json Downloads::List(int64_t profile_id, std::stop_token cancel) {
  auto rows = database_.Query(
      download_rows::SelectColumns(" FROM downloads WHERE profile_id = @p0 ORDER BY created_at DESC, id DESC"),
      {profile_id}, cancel);
  for (auto& row : rows) Describe(row);
  return rows;
}

std::optional<data::Json> Downloads::Get(int64_t id, std::stop_token cancel) {
  auto row = database_.QuerySingle(download_rows::SelectColumns(" FROM downloads WHERE id = @p0"), {id}, cancel);
  if (row) Describe(*row);
  return row;
}

// Cancel asks the run to stop but does not wait for it. The row goes last: while it exists, its
// file_path still leads to the files and Forget can be repeated.
bool Downloads::Forget(int64_t id, std::stop_token cancel) {
  const auto row = database_.QuerySingle("SELECT file_path FROM downloads WHERE id = @p0", {id}, cancel);
  if (!row) return false;
  Cancel(id);
  const std::string path = download_rows::Text(*row, "file_path");
  if (!path.empty()) {
    DownloadFiles::Delete(path);
    published_.Remove(path);
    DownloadFiles::Delete(path + ".part");
  }
  database_.Execute("DELETE FROM downloads WHERE id = @p0", {id}, cancel);
  host::LogLine("[download] " + std::to_string(id) + " removed");
  return true;
}

bool Downloads::Pause(int64_t id, std::stop_token cancel) {
  // The row leaves 'running' before the run is stopped. Release changes only running rows, so it
  // cannot put the paused one back to 'waiting'.
  const int changed = database_.Execute(
      "UPDATE downloads SET state = 'paused', message = '' WHERE id = @p0 AND state IN ('running', 'waiting')", {id},
      cancel);
  if (changed == 0) return false;
  Cancel(id);
  host::LogLine("[download] " + std::to_string(id) + " paused by the viewer");
  return true;
}

// Unlike Request it keeps size_bytes and total_bytes, so the run can go on from the fragment. True
// means the row was queued, not that it started: Pump may find no free place.
bool Downloads::Resume(int64_t id, std::stop_token cancel) {
  const int changed = database_.Execute(
      "UPDATE downloads SET state = 'waiting', message = '' WHERE id = @p0 AND state IN ('paused', 'failed')", {id},
      cancel);
  if (changed == 0) return false;
  Pump(cancel);
  return true;
}

// Goes by finished_at, which Fail sets, so a row rests for kRetryAfterSeconds first. Full-disk and
// missing-server failures are left out; they wait for Resume or Request.
int Downloads::RetryFailed(std::stop_token cancel) {
  const int changed = database_.Execute(
      "UPDATE downloads SET state = 'waiting', message = '' WHERE state = 'failed' AND finished_at IS NOT NULL "
      "AND finished_at <= @p0 AND message NOT IN ('download.disk_full', 'download.server_missing')",
      {clock_.UnixSeconds() - kRetryAfterSeconds}, cancel);
  if (changed > 0)
    host::LogLine("[download] " + std::to_string(changed) + " download(s) put back in the queue to try again");
  return changed;
}

int Downloads::Reconcile(std::stop_token cancel) {
  // Rows with a run in this process are spared. Ids 4 and 7 travel as the one text "[4,7]" for
  // json_each; with no runs the array is empty and each row marked running is queued again.
  data::Json spared = data::Json::array();
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, worker] : running_) spared.push_back(id);
  }
  const int changed = database_.Execute(
      "UPDATE downloads SET state = 'waiting', message = '' WHERE state = 'running' "
      "AND id NOT IN (SELECT value FROM json_each(@p0))",
      {spared.dump()}, cancel);
  ReapOrphanFiles();
  return changed;
}

void Downloads::LetGo(const Json& rows) {
  if (!rows.is_array()) return;
  for (const auto& row : rows) {
    Cancel(download_rows::Int(row, "id"));
    const std::string path = download_rows::Text(row, "file_path");
    // Once the path is out of published_, the orphan sweep no longer deletes the finished film
    // when its row is gone.
    if (!path.empty() && download_rows::Text(row, "state") == "completed") published_.Remove(path);
  }
}

// Deletes files in the current folder that match FileName's pattern and belong to no row. An
// unowned "Film [7].mkv.part" goes on its name alone; "Film [7].mkv" must also be in published_.
// Database errors are not caught here and reach the caller.
void Downloads::ReapOrphanFiles() {
  namespace fs = std::filesystem;
  try {
    const fs::path folder = paths_.Current();
    if (!fs::is_directory(folder)) return;
    std::set<std::string> owned;
    for (const auto& row : database_.Query("SELECT file_path FROM downloads")) {
      const std::string path = download_rows::Text(row, "file_path");
      if (path.empty()) continue;
      // Compared in one written form, whatever form the folder had when the row was made.
      owned.insert(fs::path(path).lexically_normal().string());
      owned.insert(fs::path(path + ".part").lexically_normal().string());
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
      // Only plain files: a link named like a download is not one of ours.
      if (!entry.is_regular_file() || entry.is_symlink()) continue;
      const fs::path path = entry.path();
      const std::string name = path.filename().string();
      if (owned.contains(path.lexically_normal().string()) || !DownloadRules::WasWrittenByUs(name)) continue;
      const bool fragment = name.ends_with(".part");
      // A finished file is deleted only when this system published it: the folder may be one
      // the user chose, holding films of their own named like ours.
      if (!fragment && !published_.Contains(path)) continue;
      DownloadFiles::Delete(path);
      if (!fragment) published_.Remove(path);
      host::LogLine("[download] removed a file no download owns: " + name);
    }
  } catch (const fs::filesystem_error&) {
    // The sweep ends quietly; the next start tries again.
  }
}

void Downloads::StopAll() {
  // Raised first, so a pass that begins later returns 0 and does not take up the rows just
  // released.
  stopping_.store(true);
  StopRunning();
}

// The futures are copied under the lock and waited for without it: a run needs the same mutex to
// erase itself, so waiting with it held would never end. The runs are all told to stop before the
// first wait, so they end side by side.
void Downloads::StopRunning() {
  std::vector<std::shared_future<void>> runs;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, worker] : running_) {
      worker.source.request_stop();
      runs.push_back(worker.done);
    }
  }
  try {
    for (auto& run : runs) run.wait();
  } catch (const std::exception& e) {
    host::LogLine(std::string("[download] could not stop cleanly: ") + e.what());
  }
}

std::size_t Downloads::RunningCount() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

// Only asks: the row and the entry in running_ change later, when the run itself ends. An id
// without a run is ignored.
void Downloads::Cancel(int64_t id) {
  std::lock_guard lock(mutex_);
  if (auto it = running_.find(id); it != running_.end()) it->second.source.request_stop();
}

// Read from the database on each call, so a changed setting counts from the next pass or run. A
// value that is not text, not a finite number or too small leaves the default in place.
DownloadLimits Downloads::Current(std::stop_token cancel) const {
  DownloadLimits limits = defaults_;
  const auto rows = database_.Query(
      "SELECT key, value FROM config WHERE key IN ('downloads_max_bytes', 'downloads_at_once')", {}, cancel);
  for (const auto& row : rows) {
    const auto value_it = row.find("value");
    if (value_it == row.end() || !value_it->is_string()) continue;
    const auto number = data::JsonNumbers::ParseFloat(value_it->get<std::string>());
    if (!number || !std::isfinite(*number)) continue;
    const std::string key = download_rows::Text(row, "key");
    if (key == "downloads_max_bytes" && *number > 0) {
      // Clamped before the cast, since converting a double that does not fit is undefined. The
      // literal rounds to 2^63, the first value that no longer fits.
      limits.max_total_bytes = *number >= 9'223'372'036'854'775'807.0 ? std::numeric_limits<int64_t>::max()
                                                                      : static_cast<int64_t>(*number);
    } else if (key == "downloads_at_once" && *number >= 1) {
      limits.at_once = *number >= 2'147'483'647.0 ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(*number);
    }
  }
  return limits;
}

// Leaves out the row itself, because Copy adds that row's own position to this sum.
int64_t Downloads::UsedBytes(int64_t id, std::stop_token cancel) const {
  const auto row = database_.QuerySingle(
      "SELECT COALESCE(SUM(size_bytes), 0) AS used FROM downloads WHERE id <> @p0 AND state IN ('completed', 'running')",
      {id}, cancel);
  return row ? download_rows::Int(*row, "used") : 0;
}

void Downloads::StoreProgress(int64_t id, int64_t bytes, std::stop_token cancel) {
  database_.Execute("UPDATE downloads SET size_bytes = @p1 WHERE id = @p0", {id, bytes}, cancel);
}

// Acts on a running row only, so one paused meanwhile keeps its state.
void Downloads::Fail(int64_t id, std::string_view code, std::stop_token cancel) {
  database_.Execute(
      "UPDATE downloads SET state = 'failed', message = @p1, finished_at = @p2 WHERE id = @p0 AND state = 'running'",
      {id, code, clock_.UnixSeconds()}, cancel);
}

// Fills in a total the provider did not announce: total 0 and size 700 become 700 of 700, so
// Percent gives 100.
void Downloads::Complete(int64_t id, int64_t size, std::stop_token cancel) {
  database_.Execute(
      "UPDATE downloads SET state = 'completed', size_bytes = @p1, message = '', finished_at = @p2, "
      "total_bytes = CASE WHEN total_bytes <= 0 THEN @p1 ELSE total_bytes END WHERE id = @p0 AND state = 'running'",
      {id, size, clock_.UnixSeconds()}, cancel);
}

// Takes no token, because it is called for a run that was stopped. The size comes from the ".part"
// file, which can be ahead of the last stored progress.
void Downloads::Release(int64_t id) {
  const auto row = database_.QuerySingle("SELECT file_path FROM downloads WHERE id = @p0", {id});
  if (!row) return;
  const std::string path = download_rows::Text(*row, "file_path");
  const int64_t partial = path.empty() ? 0 : DownloadFiles::Length(path + ".part");
  database_.Execute("UPDATE downloads SET state = 'waiting', size_bytes = @p1 WHERE id = @p0 AND state = 'running'",
                    {id, partial});
}

// Download passes two names in the same folder, so the rename copies no data; an older file of the
// final name is replaced. The path enters published_ only after the rename, so a failed one claims
// nothing.
bool Downloads::Publish(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code error;
  std::filesystem::rename(from, to, error);
  if (error) {
    host::LogLine("[download] the finished file could not be stored: " + error.message());
    return false;
  }
  published_.Add(to);
  return true;
}

std::optional<double> Downloads::Speed(int64_t id) const {
  std::lock_guard lock(mutex_);
  const auto it = pace_.find(id);
  if (it == pace_.end()) return std::nullopt;
  return it->second.speed;
}

// Changes the row in place and returns it. Example: a running row with 250 of 1,000 bytes at 100
// per second gets percent 25 and remaining_ms 7,500. An unknown total makes percent null; without
// a speed the two pace keys are not set.
data::Json& Downloads::Describe(data::Json& row) const {
  const std::string path = download_rows::Text(row, "file_path");
  const bool running = download_rows::Text(row, "state") == "running";
  if (running && !path.empty()) {
    const int64_t length = DownloadFiles::Length(path + ".part");
    if (length > 0) row["size_bytes"] = length;
  }
  const int64_t size = download_rows::Int(row, "size_bytes"), total = download_rows::Int(row, "total_bytes");
  const auto percent = DownloadRules::Percent(size, total);
  row["percent"] = percent ? data::Json(*percent) : data::Json(nullptr);
  if (running) {
    const auto speed = Speed(download_rows::Int(row, "id"));
    if (speed && *speed > 0) {
      row["bytes_per_second"] = static_cast<int64_t>(std::nearbyint(*speed));
      const auto remaining = DownloadPace::RemainingMs(size, total, *speed);
      row["remaining_ms"] = remaining ? data::Json(*remaining) : data::Json(nullptr);
    }
  }
  return row;
}

}  // namespace morvanta::library
