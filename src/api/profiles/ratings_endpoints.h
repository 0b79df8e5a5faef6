#pragma once
// The "/api/ratings" group: each profile's own scores from 1 to 10 for films, series and episodes.
#include <array>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "contract/profile_records.h"
#include "data/database.h"
#include "host/clock.h"
#include "host/http_message.h"

namespace morvanta::api::profiles {

class RatingsEndpoints {
 public:
  static constexpr std::array<std::string_view, 3> kRatable = {"movie", "series", "episode"};

  // Stores a score, or clears it when the score is absent, null or 0.
  static host::Reply SaveRating(const data::Database& db, const host::IClock& clock,
                                std::optional<contract::RatingBody> body, std::stop_token stop);
  // A page of a profile's scores with each item's name and poster, newest first.
  static host::Reply ListRatings(const data::Database& db, std::int64_t profile_id, std::optional<std::int64_t> server_id,
                                 std::optional<std::string> content_type, std::optional<std::int32_t> limit,
                                 std::optional<std::int32_t> offset, std::stop_token stop);
  // The most recent score of one item, or {}.
  static host::Reply GetRating(const data::Database& db, std::int64_t profile_id, std::string content_type,
                               std::int64_t content_id, std::optional<std::int64_t> server_id, std::stop_token stop);
};

}  // namespace morvanta::api::profiles
