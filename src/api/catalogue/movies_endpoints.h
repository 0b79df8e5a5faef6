#pragma once
// The "/api/movies" group: one account's films as stored, a short row of well-rated films without
// repeated titles, one film, and one film completed with the provider's own details and a
// public rating. Nothing here writes to the database.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "contract/json_record.h"
#include "data/database.h"
#include "host/http_message.h"
#include "providers/tmdb_ratings.h"
#include "providers/xtream_api.h"
#include "security/subscription_secrets.h"

namespace morvanta::api::catalogue {

// The first `characters` code points of `text` (all of it when shorter).
std::string Leading(std::string_view text, std::size_t characters);

class MoviesEndpoints {
 public:
  // GET /api/movies: ItemList over `movies`.
  static host::Reply ListMovies(const data::Database& db, std::int64_t server_id, std::optional<std::string> category_id,
                                std::optional<bool> safe_mode, std::optional<std::int32_t> limit,
                                std::optional<std::int32_t> offset, std::optional<std::string> sort,
                                std::optional<std::int64_t> added_since, std::stop_token stop);

  // GET /api/movies/featured: up to n films (limit when at least 1, else 10) rated 6.5 to 9.5,
  // best first, then newest, one per title key, chosen among the first 8·n candidates.
  static host::Reply FeaturedMovies(const data::Database& db, std::int64_t server_id, std::optional<std::int32_t> limit,
                                    std::optional<bool> safe_mode, std::stop_token stop);

  // GET /api/movies/{streamId:long}/info: the stored film (or {}) merged with the provider's
  // "get_vod_info" details, its year from the release date, and a public rating when the stored
  // one is not above 0. A missing or playlist account gives the stored row unchanged, asking nobody.
  static host::Reply GetMovieInfo(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                  providers::IXtreamApi& xtream, providers::ITmdbRatings& ratings,
                                  std::int64_t stream_id, std::int64_t server_id, std::stop_token stop);

  // GET /api/movies/{streamId:long}: the stored film, or {}.
  static host::Reply GetMovie(const data::Database& db, std::int64_t stream_id, std::int64_t server_id,
                              std::stop_token stop);

  // Writes the provider's details of `info` into `film`, member by member.
  static void Merge(contract::Json& film, const contract::Json& info);

  // Sets `member` of `film` to a copy of the first candidate that is not blank (nullptr: absent);
  // leaves it as it is when every one is blank.
  static void Prefer(contract::Json& film, std::string_view member, std::initializer_list<const contract::Json*> candidates);

  // Absent, null, [], {}, or a value whose Text is "", "0", "0.0" or "false".
  static bool IsBlank(const contract::Json* value);

  // None for an absent value; a string's own text; any other value's compact JSON text with
  // the double quotes at either end removed.
  static std::optional<std::string> Text(const contract::Json* value);

  // Sets "rating", "rating_source" "tmdb" and "vote_count" from the ratings service when the
  // film's own rating is not above 0 and the service knows its "tmdb_id".
  static void AddRating(providers::ITmdbRatings& ratings, contract::Json& film, std::string_view kind,
                        std::stop_token stop);

  // Bound on the wanted count of the featured row, so that 8·n stays a sane row limit.
  static constexpr std::int64_t kMaxFeatured = 1'000'000;
};

}  // namespace morvanta::api::catalogue
