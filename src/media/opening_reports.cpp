/*
 * Keeps a mutex-guarded map of openings; the id is cleaned and the clock read before the lock is
 * taken. An opening goes from Begin through its notes to Finish, after which further notes are
 * ignored until another Begin replaces the entry. Age counts from the start, so a new note does
 * not prolong an entry's life. Expired entries leave when Begin sweeps the map or when Read meets
 * them.
 */
#include "media/opening_reports.h"

#include <algorithm>
#include <vector>

#include "host/http_client_text.h"

namespace morvanta::media {

std::ostream& operator<<(std::ostream& out, const OpeningReport& report) {
  return out << "OpeningReport { Note = " << report.note << ", WaitedMs = " << report.waited_ms
             << ", Finished = " << (report.finished ? "True" : "False") << " }";
}

std::optional<std::string> OpeningReports::IdOf(std::string_view opening_id) {
  const std::string_view trimmed = host::TrimWhiteSpace(opening_id);
  if (trimmed.empty()) return std::nullopt;
  // Characters, not bytes: every byte that does not continue a UTF-8 sequence starts one.
  const auto characters = std::count_if(trimmed.begin(), trimmed.end(),
                                        [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  // An id of 64 two-byte letters is 128 bytes long and still passes.
  if (static_cast<std::size_t>(characters) > kMaxIdLength) return std::nullopt;
  return std::string(trimmed);
}

int64_t OpeningReports::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count();
}

void OpeningReports::Begin(std::string_view opening_id) {
  const auto id = IdOf(opening_id);
  if (!id) return;
  const int64_t now = NowMs();
  std::lock_guard lock(mutex_);
  // Replaces the whole entry, so reusing an id restarts its waiting time and clears the finished
  // flag.
  openings_.insert_or_assign(*id, Opening{now, std::string(kReachingProvider), now, false});
  DropWhatIsNoLongerRead(now);
}

void OpeningReports::Note(std::string_view opening_id, std::string_view note) {
  const auto id = IdOf(opening_id);
  if (!id || note.empty()) return;
  const int64_t now = NowMs();
  std::lock_guard lock(mutex_);
  auto it = openings_.find(*id);
  if (it == openings_.end()) {
    openings_.emplace(*id, Opening{now, std::string(note), now, false});
  } else if (!it->second.finished) {
    it->second.note = std::string(note);
    it->second.noted_at = now;
  }
}

void OpeningReports::Finish(std::string_view opening_id) {
  const auto id = IdOf(opening_id);
  if (!id) return;
  const int64_t now = NowMs();
  std::lock_guard lock(mutex_);
  // An existing entry is left alone here and keeps its start, so the waited time still counts from
  // Begin.
  auto [it, added] = openings_.try_emplace(*id, Opening{now, {}, now, true});
  it->second.note = std::string(kArrangingPicture);
  it->second.noted_at = now;
  it->second.finished = true;
}

std::optional<OpeningReport> OpeningReports::Read(std::string_view opening_id) {
  const auto id = IdOf(opening_id);
  if (!id) return std::nullopt;
  const int64_t now = NowMs();
  std::lock_guard lock(mutex_);
  auto it = openings_.find(*id);
  if (it == openings_.end()) return std::nullopt;
  const Opening& opening = it->second;
  // Strictly greater: at 300000 ms the report is still returned, at 300001 it is removed.
  // `opening` refers into the map and must not be used after the erase.
  if (now - opening.started_at > kLifetimeMs) {
    openings_.erase(it);
    return std::nullopt;
  }
  return OpeningReport{opening.note, now - opening.started_at, opening.finished};
}

void OpeningReports::DropWhatIsNoLongerRead(int64_t now) {
  std::erase_if(openings_, [now](const auto& entry) { return now - entry.second.started_at > kLifetimeMs; });
  if (openings_.size() <= kKept) return;
  // The map is ordered by id, so the ages are copied out for sorting. With 35 entries left the
  // excess is 3 and the three earliest starts go; equal starts go in id order.
  std::vector<std::pair<int64_t, std::string>> by_age;
  by_age.reserve(openings_.size());
  for (const auto& [id, opening] : openings_) by_age.emplace_back(opening.started_at, id);
  std::stable_sort(by_age.begin(), by_age.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::size_t excess = openings_.size() - kKept;
  for (std::size_t i = 0; i < excess; ++i) openings_.erase(by_age[i].second);
}

}  // namespace morvanta::media
