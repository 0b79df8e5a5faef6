/*
 * Turns a provider's season-to-episodes object into table rows within one transaction. Store walks
 * seasons and then their episodes, skips what it cannot key, fills gaps with defaults through
 * TextOr and DurationMs, and commits only after the last season. Leaving earlier, by return or by
 * throw, commits nothing.
 */
#include "providers/episode_store.h"

#include <cmath>
#include <string>

#include "contract/value_parsers.h"
#include "host/cancellation.h"
#include "providers/xtream_values.h"

namespace morvanta::providers {

namespace {

constexpr const char* kInsertEpisode =
    "INSERT OR REPLACE INTO episodes(ep_id, series_id, server_id, season_num, episode_num, title, "
    "container_extension, duration_ms, air_date) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)";

std::string TextOr(const EpisodeStore::Json& episode, const char* name, std::string fallback,
                   const NumberSpellings* spellings) {
  std::optional<std::string> text = XtreamValues::Text(XtreamValues::Member(episode, name), spellings);
  return text ? std::move(*text) : std::move(fallback);
}

}  // namespace

std::int64_t EpisodeStore::DurationMs(const Json& episode) {
  const Json* info = XtreamValues::Member(episode, "info");
  if (info == nullptr || !info->is_object()) return 0;
  const std::optional<double> seconds = XtreamValues::Numeric(XtreamValues::Member(*info, "duration_secs"));
  // NaN has to be stopped here: both range comparisons below are false for it, so it would reach
  // the cast.
  if (!seconds || !std::isfinite(*seconds)) return 0;
  const double ms = std::trunc(*seconds * 1000.0);
  // Beyond the 64-bit range there is no length worth keeping.
  if (ms >= 9.2e18 || ms <= -9.2e18) return 0;
  // The cast is defined only inside the 64-bit range; 9.2e18 lies just under 2^63. A value of 90.5
  // seconds arrives here as 90500.
  return static_cast<std::int64_t>(ms);
}

int EpisodeStore::Store(const data::Database& database, std::int64_t series_id, std::int64_t server_id,
                        const Json& episodes, std::stop_token stop, const NumberSpellings* spellings) {
  if (!episodes.is_object()) return 0;
  data::Connection connection = database.Open(stop);
  data::Transaction transaction(connection);
  // Looked up inside the transaction that writes the episodes, so the check and the inserts belong
  // to one unit.
  if (!connection.QuerySingle("SELECT 1 FROM series WHERE series_id=? AND server_id=?", {series_id, server_id})) {
    return 0;
  }
  data::Statement insert = connection.Prepare(kInsertEpisode);
  int written = 0;
  for (const auto& [season_name, season] : episodes.items()) {
    host::ThrowIfStopped(stop);
    const std::optional<std::int32_t> season_num = contract::ValueParsers::Int32(season_name);
    if (!season_num || !season.is_array()) continue;
    for (const Json& episode : season) {
      if (!episode.is_object()) continue;
      const std::optional<std::int64_t> ep_id = XtreamValues::Number(XtreamValues::Member(episode, "id"), spellings);
      if (!ep_id) continue;
      // The values follow the column order of kInsertEpisode, so the two must change together.
      insert.Bind(data::DbArgs{*ep_id, series_id, server_id, *season_num,
                               XtreamValues::Number(XtreamValues::Member(episode, "episode_num"), spellings).value_or(0),
                               TextOr(episode, "title", "", spellings),
                               TextOr(episode, "container_extension", "mp4", spellings), DurationMs(episode),
                               TextOr(episode, "air_date", "", spellings)});
      insert.Run();
      // Counts statements run: an id listed twice adds two, though the later row replaces the
      // earlier.
      ++written;
    }
  }
  // The loop looks at the token only when a season begins; this catches a stop that came during
  // the last one.
  host::ThrowIfStopped(stop);
  transaction.Commit();
  return written;
}

}  // namespace morvanta::providers
