#pragma once
// The "/api/series" group: one account's series, one series, its episodes (asked from the
// provider once, the first time none are stored), one episode, the episode after another, and
// where a profile resumes a series. Nothing found is [] or {} with status 200.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "contract/json_record.h"
#include "data/database.h"
#include "host/http_message.h"
#include "providers/xtream_api.h"
#include "security/subscription_secrets.h"

namespace morvanta::api::catalogue {

class SeriesEndpoints {
 public:
  // GET /api/series: ItemList over `series` ("added" orders by last_modified).
  static host::Reply ListSeries(const data::Database& db, std::int64_t server_id, std::optional<std::string> category_id,
                                std::optional<bool> safe_mode, std::optional<std::int32_t> limit,
                                std::optional<std::int32_t> offset, std::optional<std::string> sort,
                                std::optional<std::int64_t> added_since, std::stop_token stop);

  // GET /api/series/episode/{epId:long}: the stored episode, or {}.
  static host::Reply GetEpisode(const data::Database& db, std::int64_t ep_id, std::int64_t server_id,
                                std::stop_token stop);

  // GET /api/series/{seriesId:long}/episodes: the stored episodes by season and number (one
  // season when `season` is above 0). When none match, the provider's "get_series_info" is asked
  // once (only for a stored account and series), its episodes stored, and the table read again.
  static host::Reply ListEpisodes(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                  providers::IXtreamApi& xtream, std::int64_t series_id, std::int64_t server_id,
                                  std::optional<std::int32_t> season, std::stop_token stop);

  // GET /api/series/{seriesId:long}/next-episode: the episode after `after_ep_id` (when above 0)
  // or the first one; season 0 comes first, gaps are skipped; {} when there is none.
  static host::Reply NextEpisode(const data::Database& db, std::int64_t series_id, std::int64_t server_id,
                                 std::optional<std::int64_t> after_ep_id, std::stop_token stop);

  // GET /api/series/{seriesId:long}/resume: the episode to play for the profile with
  // "position_ms" and "resume_reason" ("first", "continue", "next", "finished"), or {}.
  static host::Reply ResumeSeries(const data::Database& db, std::int64_t series_id, std::int64_t server_id,
                                  std::int64_t profile_id, std::stop_token stop);

  // GET /api/series/{seriesId:long}: the stored series with "year" taken from "release_date"
  // when blank, or {}.
  static host::Reply GetSeries(const data::Database& db, std::int64_t series_id, std::int64_t server_id,
                               std::stop_token stop);

  // The first stored episode in (season, number) order, or none.
  static std::optional<contract::Json> FirstEpisode(const data::Database& db, std::int64_t series_id,
                                                    std::int64_t server_id, std::stop_token stop);
  // The first stored episode after season `season`, number `episode`, or none.
  static std::optional<contract::Json> NextAfter(const data::Database& db, std::int64_t series_id,
                                                 std::int64_t server_id, std::int64_t season, std::int64_t episode,
                                                 std::stop_token stop);
};

}  // namespace morvanta::api::catalogue
