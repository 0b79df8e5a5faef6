/*
 * Reads one account's series and episodes from the database and turns the rows into JSON replies;
 * nothing is kept between calls. Just the episode list can reach the provider: it stores what
 * comes back and then runs its first query again, so fetched and stored episodes leave by the same
 * path. Next-episode and resume share the two lookups FirstEpisode and NextAfter, which use the
 * same (season, number) order as the list. That order has to stay the same in all three queries,
 * or playback would move on to a different episode than the list shows next.
 */
#include "api/catalogue/series_endpoints.h"

#include "api/catalogue/item_list.h"
#include "api/catalogue/movies_endpoints.h"
#include "api/catalogue/playback_rules.h"
#include "api/catalogue/row_writer.h"
#include "contract/json_results.h"
#include "providers/episode_store.h"
#include "providers/servers.h"

namespace morvanta::api::catalogue {
namespace {

using contract::Json;
using contract::JsonResults;

// Gives none for a missing column, for null, and for a number stored as text or with a fraction,
// so callers choose their own default with value_or.
std::optional<std::int64_t> OptionalIntegerOf(const Json& row, const char* name) {
  const auto it = row.find(name);
  if (it == row.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

std::string SeriesTextOf(const Json& row, const char* name) {
  const auto it = row.find(name);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A season that is absent, 0 or negative adds no filter, so season 0 cannot be listed by itself:
// asking for it returns the episodes of every season.
SqlQuery EpisodesQuery(std::int64_t series_id, std::int64_t server_id, std::optional<std::int32_t> season) {
  SqlQuery q{"SELECT * FROM episodes WHERE series_id = @p0 AND server_id = @p1", {series_id, server_id}};
  if (season && *season > 0) q.sql += " AND season_num = " + q.Add(*season);
  q.sql += " ORDER BY season_num, episode_num";
  return q;
}

// Wraps the caller's query as a subquery with the same arguments, so the test for rows can never
// use another filter than the read that follows it.
bool AnyRow(const data::Database& db, const SqlQuery& q, std::stop_token stop) {
  return db.QuerySingle("SELECT 1 AS found FROM (" + q.sql + ") LIMIT 1", q.args, stop).has_value();
}

}  // namespace

host::Reply SeriesEndpoints::ListSeries(const data::Database& db, std::int64_t server_id,
                                        std::optional<std::string> category_id, std::optional<bool> safe_mode,
                                        std::optional<std::int32_t> limit, std::optional<std::int32_t> offset,
                                        std::optional<std::string> sort, std::optional<std::int64_t> added_since,
                                        std::stop_token stop) {
  return ItemList::Reply(kSeriesTable, db, server_id, category_id, safe_mode, limit, offset, sort, added_since, stop);
}

host::Reply SeriesEndpoints::GetSeries(const data::Database& db, std::int64_t series_id, std::int64_t server_id,
                                       std::stop_token stop) {
  auto row = db.QuerySingle("SELECT * FROM series WHERE series_id = @p0 AND server_id = @p1", {series_id, server_id},
                            stop);
  if (!row) return JsonResults::Node(Json::object());
  const Json& year = (*row)["year"];
  const Json& release = (*row)["release_date"];
  // Null and "" count as blank; a year stored as a number is kept, even 0. The date is used just
  // when it is non-empty text, and its first four characters become the year: "2019-05-01" gives
  // "2019".
  if ((year.is_null() || (year.is_string() && year.get_ref<const std::string&>().empty())) && release.is_string() &&
      !release.get_ref<const std::string&>().empty()) {
    (*row)["year"] = Leading(release.get_ref<const std::string&>(), 4);
  }
  return JsonResults::Node(*row);
}

host::Reply SeriesEndpoints::GetEpisode(const data::Database& db, std::int64_t ep_id, std::int64_t server_id,
                                        std::stop_token stop) {
  const SqlQuery q{"SELECT * FROM episodes WHERE ep_id = @p0 AND server_id = @p1", {ep_id, server_id}};
  return RowWriter::FirstOrEmpty(db, q, RowShape::kPlain, stop);
}

host::Reply SeriesEndpoints::ListEpisodes(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                          providers::IXtreamApi& xtream, std::int64_t series_id, std::int64_t server_id,
                                          std::optional<std::int32_t> season, std::stop_token stop) {
  const SqlQuery q = EpisodesQuery(series_id, server_id, season);
  // The test includes the season filter. With seasons 1 and 2 stored, a request for season 3 finds
  // no row and goes on to the provider, and does so again on each request while season 3 stays
  // absent.
  if (AnyRow(db, q, stop)) return RowWriter::Array(db, q, RowShape::kPlain, stop);

  const auto server = db.QuerySingle("SELECT * FROM servers WHERE id = @p0", {server_id}, stop);
  if (!server) return JsonResults::Node(Json::array());
  // The account and the series must both be stored before the provider is asked, so an unknown id
  // costs no outside call and puts no episodes in the table.
  if (!db.QuerySingle("SELECT series_id FROM series WHERE series_id = @p0 AND server_id = @p1", {series_id, server_id},
                      stop))
    return JsonResults::Node(Json::array());
  const auto answer = xtream.Fetch(SeriesTextOf(*server, "server_url"), SeriesTextOf(*server, "username"),
                                   providers::Servers::PasswordOf(&*server, secrets), "get_series_info",
                                   {{"series_id", std::to_string(series_id)}}, stop);
  // A failed call or an answer of another shape stores nothing and raises no error here; the read
  // below then gives []. The whole "episodes" object is stored, not just the season asked for.
  if (answer.payload && answer.payload->is_object()) {
    const auto episodes = answer.payload->find("episodes");
    if (episodes != answer.payload->end() && episodes->is_object())
      providers::EpisodeStore::Store(db, series_id, server_id, *episodes, stop, answer.spellings.get());
  }
  return RowWriter::Array(db, q, RowShape::kPlain, stop);
}

std::optional<Json> SeriesEndpoints::FirstEpisode(const data::Database& db, std::int64_t series_id,
                                                  std::int64_t server_id, std::stop_token stop) {
  return db.QuerySingle(
      "SELECT * FROM episodes WHERE series_id = @p0 AND server_id = @p1 ORDER BY season_num, episode_num LIMIT 1",
      {series_id, server_id}, stop);
}

// Compares season first and number second, both strictly. With S1E3, S1E5 and S2E1 stored, (1, 3)
// gives S1E5 and (1, 5) gives S2E1. Another row with the same season and number is passed over, so
// playback cannot circle between duplicates.
std::optional<Json> SeriesEndpoints::NextAfter(const data::Database& db, std::int64_t series_id, std::int64_t server_id,
                                               std::int64_t season, std::int64_t episode, std::stop_token stop) {
  return db.QuerySingle(
      "SELECT * FROM episodes WHERE series_id = @p0 AND server_id = @p1 AND (season_num > @p2 OR (season_num = @p2 "
      "AND episode_num > @p3)) ORDER BY season_num, episode_num LIMIT 1",
      {series_id, server_id, season, episode}, stop);
}

host::Reply SeriesEndpoints::NextEpisode(const data::Database& db, std::int64_t series_id, std::int64_t server_id,
                                         std::optional<std::int64_t> after_ep_id, std::stop_token stop) {
  std::optional<Json> next;
  if (after_ep_id && *after_ep_id > 0) {
    // The series is part of the condition, so an episode id of another series finds no row. `next`
    // then stays empty and the reply is {}, not the first episode.
    const auto after = db.QuerySingle(
        "SELECT season_num, episode_num FROM episodes WHERE ep_id = @p0 AND server_id = @p1 AND series_id = @p2",
        {*after_ep_id, server_id, series_id}, stop);
    if (after) {
      next = NextAfter(db, series_id, server_id, OptionalIntegerOf(*after, "season_num").value_or(0),
                       OptionalIntegerOf(*after, "episode_num").value_or(0), stop);
    }
  } else {
    next = FirstEpisode(db, series_id, server_id, stop);
  }
  return JsonResults::Node(next.value_or(Json::object()));
}

// Takes the profile's latest watched episode of the series, decides whether it was finished, and
// from that picks the next episode, the same one again, or the first.
host::Reply SeriesEndpoints::ResumeSeries(const data::Database& db, std::int64_t series_id, std::int64_t server_id,
                                          std::int64_t profile_id, std::stop_token stop) {
  // The content type is tested because history rows of other types may carry the same id. The join
  // drops history whose episode is no longer stored, and h.id settles equal watch times. The
  // watched_ aliases keep the history's duration apart from the episode's own duration_ms.
  const auto watched = db.QuerySingle(
      "SELECT e.*, h.position_ms AS watched_position_ms, h.duration_ms AS watched_duration_ms, "
      "h.completed AS watched_completed FROM watch_history h JOIN episodes e ON e.ep_id = h.content_id AND "
      "e.server_id = h.server_id WHERE h.profile_id = @p0 AND h.content_type = 'episode' AND e.series_id = @p1 AND "
      "e.server_id = @p2 ORDER BY h.watched_at DESC, h.id DESC LIMIT 1",
      {profile_id, series_id, server_id}, stop);
  const std::int64_t position = watched ? OptionalIntegerOf(*watched, "watched_position_ms").value_or(0) : 0;
  bool finished = false;
  if (watched) {
    finished = PlaybackRules::IsFinished(
        position,
        PlaybackRules::EffectiveDurationMs(OptionalIntegerOf(*watched, "watched_duration_ms"),
                                           OptionalIntegerOf(*watched, "duration_ms")),
        OptionalIntegerOf(*watched, "watched_completed").value_or(0) != 0);
  }
  std::optional<Json> next;
  if (finished) {
    next = NextAfter(db, series_id, server_id, OptionalIntegerOf(*watched, "season_num").value_or(0),
                     OptionalIntegerOf(*watched, "episode_num").value_or(0), stop);
  }
  const std::string_view reason = PlaybackRules::ResumeReason(watched.has_value(), finished, next.has_value());
  // A next episode wins, then the watched one, then the first. S1E3 half seen gives S1E3; S1E3
  // finished with S1E4 stored gives S1E4; the last episode finished gives that same episode again.
  std::optional<Json> episode = next ? next : watched ? watched : FirstEpisode(db, series_id, server_id, stop);
  if (!episode) return JsonResults::Node(Json::object());
  // The helper columns exist just on the watched row; erasing a name that is absent does nothing,
  // so the same loop serves all three sources.
  for (const char* name : {"watched_position_ms", "watched_duration_ms", "watched_completed"}) episode->erase(name);
  (*episode)["position_ms"] = PlaybackRules::ResumePositionMs(reason, position);
  (*episode)["resume_reason"] = reason;
  return JsonResults::Node(*episode);
}

}  // namespace morvanta::api::catalogue
