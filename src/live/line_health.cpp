/*
 * Judges whether a session produces media fast enough and picks a lower-quality entry to offer
 * instead. LineHealthWatch::Watch appends a sample per poll, lets LineHealth trim the list and
 * reads a verdict from it. SmallerVersions works separately, from the database: Find loads similar
 * names, Candidates turns the rows into values and Choose selects one. The map mutex and the
 * per-session mutexes are never held together, so they cannot deadlock each other.
 */
#include "live/line_health.h"

#include <algorithm>
#include <charconv>

#include "contract/unicode_text.h"
#include "providers/quality_groups.h"

namespace morvanta::live {
namespace {

bool IsBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

// Expects the samples oldest first; the count check also keeps front() and back() off an empty
// list.
LineVerdict LineHealth::Read(const std::vector<LineSample>& samples) {
  if (samples.size() < kMinimumSamples) return LineVerdict::Unknown;
  const auto span = samples.back().at - samples.front().at;
  if (span < kMinimumSpan) return LineVerdict::Unknown;
  // A counter that went backwards counts as nothing produced, which reads as FallingBehind.
  const int64_t produced = std::max<int64_t>(0, samples.back().produced_ms - samples.front().produced_ms);
  const double span_ms = std::chrono::duration<double, std::milli>(span).count();
  // Over 40 s the threshold is 32,000 ms: 31,000 ms produced is FallingBehind, 33,000 ms is
  // KeepingUp.
  return span_ms * kSlowFactor > static_cast<double>(produced) ? LineVerdict::FallingBehind : LineVerdict::KeepingUp;
}

void LineHealth::Trim(std::vector<LineSample>& samples, std::chrono::system_clock::time_point now) {
  // A sample goes only if the one after it is also at least 45 s old, so the list still reaches
  // back across the whole window. Ages of 60, 50, 40 and 0 s lose just the 60.
  std::size_t drop = 0;
  while (samples.size() - drop > 1 && now - samples[drop + 1].at >= kWindow) ++drop;
  if (samples.size() - drop > kMostSamples) drop = samples.size() - kMostSamples;
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(drop));
}

int32_t LineHealth::SequenceOf(std::string_view file_name) {
  const auto slash = file_name.find_last_of("/\\");
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const auto dot = file_name.rfind('.');
  // A dot in first position is not taken as the start of an extension, so ".12" gives 12.
  if (dot != std::string_view::npos && dot > 0) file_name = file_name.substr(0, dot);
  std::size_t start = file_name.size();
  while (start > 0 && file_name[start - 1] >= '0' && file_name[start - 1] <= '9') --start;
  if (start == file_name.size()) return -1;
  int32_t value = 0;
  const auto digits = file_name.substr(start);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return -1;
  return value;
}

int32_t LineHealth::SegmentsWritten(const std::vector<std::string>& names) {
  // Counts from the highest number, not the list length, so segments already deleted stay counted:
  // 3 and 7 give 8.
  int32_t highest = -1;
  for (const auto& name : names) highest = std::max(highest, SequenceOf(name));
  return highest < 0 ? 0 : highest + 1;
}

LineVerdict LineHealthWatch::Watch(const SessionBuffer& status, std::chrono::system_clock::time_point now) {
  Prune(now);
  if (!status.found) return LineVerdict::Unknown;
  if (!status.running || status.paused || status.holding) {
    Forget(status.session_id);  // a pause starts the measurement over
    return LineVerdict::Unknown;
  }
  // The shared pointer keeps the list alive if Forget or Prune removes it from the map meanwhile;
  // this sample then goes into the detached list and the next poll starts a new one.
  std::shared_ptr<Samples> samples;
  {
    const std::lock_guard lock(map_mutex_);
    auto& entry = sessions_[status.session_id];
    if (!entry) entry = std::make_shared<Samples>();
    samples = entry;
  }
  const std::lock_guard lock(samples->mutex);
  samples->list.push_back(LineSample{status.produced_total_ms, now});
  LineHealth::Trim(samples->list, now);
  return LineHealth::Read(samples->list);
}

void LineHealthWatch::Forget(const std::string& session_id) {
  const std::lock_guard lock(map_mutex_);
  sessions_.erase(session_id);
}

void LineHealthWatch::Prune(std::chrono::system_clock::time_point now) {
  // Works on a copy of the map, so that waiting for one session's mutex does not block access to
  // the map.
  std::vector<std::pair<std::string, std::shared_ptr<Samples>>> all;
  {
    const std::lock_guard lock(map_mutex_);
    all.assign(sessions_.begin(), sessions_.end());
  }
  for (const auto& [id, samples] : all) {
    bool idle = false;
    {
      const std::lock_guard lock(samples->mutex);
      // An empty list was just created by Watch and has no sample yet, so it is not idle.
      idle = !samples->list.empty() && now - samples->list.back().at > LineHealth::kIdleSession;
    }
    if (!idle) continue;
    const std::lock_guard lock(map_mutex_);
    const auto it = sessions_.find(id);
    // Between the locks the session may have been forgotten and started again under the same id;
    // comparing the pointers spares the new list.
    if (it != sessions_.end() && it->second == samples) sessions_.erase(it);
  }
}

std::optional<SmallerVersion> SmallerVersions::Find(const data::Database& database, int64_t server_id,
                                                    int64_t stream_id, bool live, std::stop_token cancel) {
  if (server_id <= 0 || stream_id <= 0) return std::nullopt;
  auto connection = database.Open(cancel);
  // The table name is one of two constants, never outside input.
  const std::string table = live ? "channels" : "movies";
  const auto row =
      connection.QuerySingle("SELECT name FROM " + table + " WHERE server_id=@p0 AND stream_id=@p1", {server_id, stream_id});
  if (!row) return std::nullopt;
  const auto current = providers::QualityGroups::Split(providers::QualityGroups::Text(&(*row)["name"]));
  if (current.base_name.empty() || !current.quality) return std::nullopt;
  // This filter is broad: the pattern also lets in longer names that merely begin alike, which
  // Choose drops by comparing base names. Films are matched by name alone.
  const std::string match = live ? "(base_name=@p2 OR name LIKE @p3 ESCAPE '\\')" : "name LIKE @p3 ESCAPE '\\'";
  const auto rows = connection.Query("SELECT stream_id, name FROM " + table +
                                         " WHERE server_id=@p0 AND stream_id<>@p1 AND " + match + " LIMIT @p4",
                                     {server_id, stream_id, current.base_name, Prefix(current.base_name),
                                      kCandidateRows});
  return Choose(current, Candidates(rows));
}

std::optional<SmallerVersion> SmallerVersions::Choose(const providers::ChannelName& current,
                                                      const std::vector<SmallerVersion>& candidates) {
  // Lower ranks are better quality, and the rank of no quality is the upper bound. With current 1,
  // bound 5 and candidates 3, 2, 2, the first 2 is chosen.
  const int rank = providers::QualityGroups::Rank(current.quality);
  const int limit = providers::QualityGroups::Rank(std::nullopt);
  if (rank >= limit) return std::nullopt;
  int best = limit;
  std::optional<SmallerVersion> offer;
  for (const auto& candidate : candidates) {
    const auto split = providers::QualityGroups::Split(candidate.name);
    if (!contract::UnicodeText::EqualsIgnoreCase(split.base_name, current.base_name)) continue;
    const int found = providers::QualityGroups::Rank(split.quality);
    if (rank < found && found < limit && found < best) {
      offer = SmallerVersion{candidate.stream_id, candidate.name, split.quality.value_or("")};
      best = found;
    }
  }
  return offer;
}

std::vector<SmallerVersion> SmallerVersions::Candidates(const nlohmann::ordered_json& rows) {
  std::vector<SmallerVersion> candidates;
  if (!rows.is_array()) return candidates;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    const auto name = row.find("name");
    if (name == row.end() || !name->is_string()) continue;
    const auto& text = name->get_ref<const std::string&>();
    if (text.empty() || IsBlank(text)) continue;
    const auto id = row.find("stream_id");
    const int64_t stream_id = id != row.end() && id->is_number_integer() ? id->get<int64_t>() : 0;
    candidates.push_back(SmallerVersion{stream_id, text, ""});
  }
  return candidates;
}

nlohmann::ordered_json SmallerVersions::Describe(const SmallerVersion& offer) {
  return nlohmann::ordered_json{{"stream_id", offer.stream_id}, {"name", offer.name}, {"quality", offer.quality}};
}

std::string SmallerVersions::Prefix(std::string_view base_name) {
  std::string pattern;
  // Escaping keeps these characters literal: "50%_a" becomes "50\%\_a%".
  for (const char c : base_name) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}

}  // namespace morvanta::live
