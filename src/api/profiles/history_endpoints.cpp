/*
 * Stores playback progress per profile and item, and reads it back as resume positions and history
 * lists. SaveProgress keeps one row per profile, kind, item and account, which later reports
 * overwrite. The two lists read those rows and then pass each through Describe, which looks up its
 * name and poster in the catalogue tables. One table of detail sources drives both the accepted
 * kinds and those lookups, so a kind that can be saved can also be described.
 */
#include "api/profiles/history_endpoints.h"

#include <array>

#include "api/profiles/profiles_endpoints.h"
#include "contract/catalogue_records.h"
#include "contract/json_results.h"
#include "contract/source_records.h"
#include "host/log.h"

namespace morvanta::api::profiles {
namespace {

using contract::Json;
using contract::JsonResults;

// Where the details of each kind of watched item live; also the kinds a report may carry.
struct DetailSource {
  // The texts are pasted into SQL as they stand, so they must remain fixed literals; ids are bound
  // as parameters instead.
  std::string_view type, table, id_column, columns;
};
// The aliases give each kind the member names Describe reads. The left join keeps an episode whose
// series row is absent, and it also matches the account because the same series id may occur under
// several accounts.
constexpr std::array<DetailSource, 3> kDetailSources = {{
    {"movie", "movies", "stream_id", "name, stream_icon AS poster, category_id"},
    {"episode", "episodes e LEFT JOIN series s ON s.series_id = e.series_id AND s.server_id = e.server_id", "e.ep_id",
     "e.title AS name, s.cover AS poster, s.name AS series_name, s.category_id AS category_id"},
    {"live", "channels", "stream_id", "name, stream_icon AS poster, category_id"},
}};

// Compares exactly, so "Movie" finds nothing. The pointer refers to the constant table and stays
// valid for the whole run; null means an unknown kind.
const DetailSource* SourceOf(std::string_view type) {
  for (const DetailSource& source : kDetailSources) {
    if (source.type == type) return &source;
  }
  return nullptr;
}

std::string ServerColumn(std::string_view table) {
  // Both joined tables have a server_id, so the bare name would be ambiguous there; the alias must
  // match the one in the detail table.
  return table.find(" JOIN ") != std::string_view::npos ? "e.server_id" : "server_id";
}

// A text fit for one log line: control characters become blanks, at most 200 bytes.
std::string OneLine(std::string_view text) {
  // Cutting comes first, so a long text costs no more than 200 steps. The cast below keeps bytes
  // from 0x80 up, which may be negative as plain char, from counting as control characters.
  std::string line(text.substr(0, 200));
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return line;
}

std::string TextOr(const Json* value, std::string fallback) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : fallback;
}

// Treats no row, no such member and null alike. The result points into the row, so the row must
// outlive it.
const Json* Member(const std::optional<Json>& row, const char* name) {
  if (!row) return nullptr;
  const auto it = row->find(name);
  return it == row->end() || it->is_null() ? nullptr : &*it;
}

// Completes one listed row with its name, poster, category and series name from the catalogue.
void Describe(const data::Database& db, Json& row, std::stop_token stop) {
  const Json& type = row["content_type"];
  // A kind outside the table skips the query, and the row still gets an empty name and poster and
  // a null category.
  const DetailSource* source = type.is_string() ? SourceOf(type.get_ref<const std::string&>()) : nullptr;
  std::optional<Json> found;
  if (source != nullptr) {
    const std::string sql = "SELECT " + std::string(source->columns) + " FROM " + std::string(source->table) +
                            " WHERE " + std::string(source->id_column) + "=@p0 AND " + ServerColumn(source->table) +
                            "=@p1";
    found = db.QuerySingle(sql, {data::DbValue::FromJson(row["content_id"]), data::DbValue::FromJson(row["server_id"])},
                           stop);
  }
  row["name"] = TextOr(Member(found, "name"), "");
  row["poster"] = TextOr(Member(found, "poster"), "");
  const Json* category = Member(found, "category_id");
  // Clients get the category as text or null: a stored number 12 becomes "12", while a string is
  // passed on without added quotes.
  row["category_id"] = category == nullptr ? Json() : category->is_string() ? *category : Json(category->dump());
  // Just the episode query selects this column, so other kinds are listed without the member.
  if (const Json* series_name = Member(found, "series_name")) row["series_name"] = *series_name;
}

Json Described(const data::Database& db, Json rows, std::stop_token stop) {
  // Runs up to one catalogue query per row, so the list's limit also bounds the number of lookups.
  for (Json& row : rows) Describe(db, row, stop);
  return rows;
}

}  // namespace

host::Reply HistoryEndpoints::SaveProgress(const data::Database& db, const host::IClock& clock,
                                           contract::ProgressBody body, std::stop_token stop) {
  // Refused before the database is touched. The reported kind is untrusted text, hence OneLine
  // before it reaches the log.
  if (!body.content_type || SourceOf(*body.content_type) == nullptr) {
    host::LogLine("[history] progress refused for content type '" +
                  (body.content_type ? OneLine(*body.content_type) : std::string("(none)")) + "'");
    return JsonResults::Coded(400, "playback.unsupported_content");
  }
  // Checked ahead of the write so that an unknown profile gets a 404 and leaves no history row.
  if (!db.QuerySingle("SELECT id FROM profiles WHERE id=@p0", {body.profile_id}, stop)) {
    return JsonResults::Coded(404, "channel.profile_missing");
  }
  // A repeated report updates the existing row. A missing duration is sent as 0 and keeps the
  // known one: with 5400000 stored, a report without a duration leaves 5400000. Position and
  // completion are always replaced, so a report without "completed" makes a finished item
  // unfinished again. The frame_key column is not named here and keeps its value on an update.
  db.Execute(
      "INSERT INTO watch_history(profile_id, content_type, content_id, server_id, position_ms, duration_ms, watched_at, "
      "completed) VALUES(@p0, @p1, @p2, @p3, @p4, @p5, @p6, @p7) "
      "ON CONFLICT(profile_id, content_type, content_id, server_id) DO UPDATE SET "
      "position_ms = excluded.position_ms, "
      "duration_ms = CASE WHEN excluded.duration_ms > 0 THEN excluded.duration_ms ELSE watch_history.duration_ms END, "
      "watched_at = excluded.watched_at, completed = excluded.completed",
      {body.profile_id, *body.content_type, body.content_id, body.server_id, body.position(), body.duration().value_or(0),
       clock.UnixSeconds(), body.completed.value_or(false) ? 1 : 0},
      stop);
  return contract::AppJsonContext::Reply(contract::OkResponse{true});
}

host::Reply HistoryEndpoints::ContinueWatching(const data::Database& db, std::int64_t profile_id,
                                               std::optional<std::int32_t> limit, std::stop_token stop) {
  // Finished items, items still at position 0 and live channels are left out. An absent limit or
  // one below 1 becomes 20.
  Json rows = db.Query(
      "SELECT content_type, content_id, server_id, position_ms, duration_ms, watched_at, frame_key FROM watch_history "
      "WHERE profile_id=@p0 AND completed=0 AND position_ms > 0 AND content_type <> 'live' "
      "ORDER BY watched_at DESC LIMIT @p1",
      {profile_id, limit && *limit >= 1 ? *limit : 20}, stop);
  return JsonResults::Node(Described(db, std::move(rows), stop));
}

host::Reply HistoryEndpoints::RecentlyWatched(const data::Database& db, std::int64_t profile_id,
                                              std::optional<std::int32_t> limit, std::stop_token stop) {
  // Lists a series once, by its latest watched episode. The grouping key is the series id, or the
  // item's own id for films, channels and episodes the catalogue lacks. If episodes 11 and 12 of
  // series 5 were watched at 100 and 200, both compare with the maximum 200 and only 12 remains.
  // The kind in the join condition stops a film from matching an episode with the same id. Kind
  // and account are compared too, so equal ids elsewhere do not hide each other.
  Json rows = db.Query(
      "SELECT h.content_type, h.content_id, h.server_id, h.position_ms, h.duration_ms, h.watched_at, h.completed, "
      "h.frame_key, e.series_id FROM watch_history h "
      "LEFT JOIN episodes e ON h.content_type = 'episode' AND e.ep_id = h.content_id AND e.server_id = h.server_id "
      "WHERE h.profile_id = @p0 AND h.watched_at = ("
      "SELECT MAX(h2.watched_at) FROM watch_history h2 "
      "LEFT JOIN episodes e2 ON h2.content_type = 'episode' AND e2.ep_id = h2.content_id AND e2.server_id = h2.server_id "
      "WHERE h2.profile_id = h.profile_id AND h2.content_type = h.content_type AND h2.server_id = h.server_id "
      "AND COALESCE(e2.series_id, h2.content_id) = COALESCE(e.series_id, h.content_id)) "
      "ORDER BY h.watched_at DESC LIMIT @p1",
      {profile_id, limit && *limit >= 1 ? *limit : 100}, stop);
  return JsonResults::Node(Described(db, std::move(rows), stop));
}

host::Reply HistoryEndpoints::ResumePosition(const data::Database& db, std::int64_t profile_id, std::string content_type,
                                             std::int64_t content_id, std::int64_t server_id, std::stop_token stop) {
  const auto row = db.QuerySingle(
      "SELECT position_ms, duration_ms FROM watch_history WHERE profile_id=@p0 AND content_type=@p1 AND "
      "content_id=@p2 AND server_id=@p3 ORDER BY watched_at DESC LIMIT 1",
      {profile_id, content_type, content_id, server_id}, stop);
  // Without a history row the reply is position 0 and duration 0, not an error, so playback can
  // start from the beginning.
  contract::ResumeResponse resume{0, 0};
  if (row) {
    // Reading a missing key through a const row is undefined, so both names must stay in the
    // SELECT above. A null position becomes 0, but a null duration is passed on as none.
    const Json& position = (*row)["position_ms"];
    const Json& duration = (*row)["duration_ms"];
    resume.position_ms = position.is_number() ? position.get<std::int64_t>() : 0;
    resume.duration_ms = duration.is_number() ? std::optional<std::int64_t>(duration.get<std::int64_t>()) : std::nullopt;
  }
  return contract::AppJsonContext::Reply(resume);
}

host::Reply HistoryEndpoints::ForgetOne(const data::Database& db, std::int64_t profile_id, std::string content_type,
                                        std::int64_t content_id, std::stop_token stop) {
  // The account is not part of the condition, so the item is forgotten under every account of the
  // profile and the count can exceed 1. Nothing to delete gives a count of 0 rather than a 404.
  const int removed = db.Execute("DELETE FROM watch_history WHERE profile_id=@p0 AND content_type=@p1 AND content_id=@p2",
                                 {profile_id, content_type, content_id}, stop);
  return ProfilesEndpoints::OkCounting("removed", removed);
}

host::Reply HistoryEndpoints::ForgetAll(const data::Database& db, std::int64_t profile_id, std::stop_token stop) {
  // Covers finished, unfinished and live entries alike, but leaves the profile itself in place.
  const int removed = db.Execute("DELETE FROM watch_history WHERE profile_id=@p0", {profile_id}, stop);
  return ProfilesEndpoints::OkCounting("removed", removed);
}

}  // namespace morvanta::api::profiles
