/*
 * Stores, clears and reads back ratings, with all lasting state in the profile_ratings table and
 * none in the class. SaveRating refuses a bad request before it writes, then leaves at most one
 * row for each profile, content type, content id and server. ListRatings and GetRating read those
 * rows, and the rated_at that SaveRating sets decides their order.
 */
#include "api/profiles/ratings_endpoints.h"

#include <algorithm>

#include "api/profiles/profiles_endpoints.h"
#include "contract/json_results.h"

namespace morvanta::api::profiles {

using contract::Json;
using contract::JsonResults;

host::Reply RatingsEndpoints::SaveRating(const data::Database& db, const host::IClock& clock,
                                         std::optional<contract::RatingBody> body, std::stop_token stop) {
  if (!body || !body->profile_id || !body->content_type || !body->content_id || !body->server_id) {
    return JsonResults::Coded(422, "rating.incomplete");
  }
  if (std::find(kRatable.begin(), kRatable.end(), *body->content_type) == kRatable.end()) {
    return JsonResults::Coded(400, "rating.unratable_content");
  }
  // Runs before the score is looked at, so an unknown profile is refused for clearing as well as
  // for storing.
  if (!db.QuerySingle("SELECT id FROM profiles WHERE id=@p0", {*body->profile_id}, stop)) {
    return JsonResults::Coded(404, "rating.rater_missing");
  }
  // The order must match @p0 to @p3 in both statements below; the score and time appended later
  // become @p4 and @p5.
  const data::DbArgs item{*body->profile_id, *body->content_type, *body->content_id, *body->server_id};
  if (!body->score || *body->score == 0) {
    // The count of deleted rows is ignored, so clearing a rating that was not there also succeeds.
    db.Execute("DELETE FROM profile_ratings WHERE profile_id=@p0 AND content_type=@p1 AND content_id=@p2 AND server_id=@p3",
               item, stop);
    return ProfilesEndpoints::Ok();
  }
  // Zero was handled above, so -1 and 11 are refused here while 1 and 10 pass.
  if (*body->score < 1 || *body->score > 10) return JsonResults::Coded(400, "rating.score_out_of_range");
  data::DbArgs args = item;
  args.emplace_back(*body->score);
  args.emplace_back(clock.UnixSeconds());
  // Rating the same item again updates its row, and the new rated_at moves it to the front of the
  // list.
  db.Execute(
      "INSERT INTO profile_ratings\n    (profile_id, content_type, content_id, server_id, score, rated_at)\n"
      "VALUES (@p0, @p1, @p2, @p3, @p4, @p5)\n"
      "ON CONFLICT(profile_id, content_type, content_id, server_id) DO UPDATE SET\n"
      "    score    = excluded.score,\n    rated_at = excluded.rated_at",
      args, stop);
  return ProfilesEndpoints::Ok();
}

host::Reply RatingsEndpoints::ListRatings(const data::Database& db, std::int64_t profile_id,
                                          std::optional<std::int64_t> server_id,
                                          std::optional<std::string> content_type, std::optional<std::int32_t> limit,
                                          std::optional<std::int32_t> offset, std::stop_token stop) {
  data::DbArgs args{profile_id};
  std::string filter = "r.profile_id=@p0";
  // Names the parameter that the next emplace_back will fill, so call it before appending. With
  // only a content type given, the type is @p1, the limit @p2 and the offset @p3.
  auto next = [&] { return "@p" + std::to_string(args.size()); };
  if (server_id) {
    filter += " AND r.server_id=" + next();
    args.emplace_back(*server_id);
  }
  if (content_type && !content_type->empty()) {
    filter += " AND r.content_type=" + next();
    args.emplace_back(*content_type);
  }
  const std::string page = " LIMIT " + next();
  args.emplace_back(limit && *limit > 0 ? *limit : 500);
  const std::string skip = " OFFSET " + next();
  args.emplace_back(offset && *offset > 0 ? *offset : 0);
  // Each join also tests the content type, so a movie and a series that share an id cannot mix.
  // Left joins keep a rating whose item is gone from its table.
  const std::string sql =
      "SELECT r.profile_id, r.content_type, r.content_id, r.server_id, r.score, r.rated_at, "
      "COALESCE(m.name, s.name, e.title, '') AS name, COALESCE(m.stream_icon, s.cover, '') AS poster "
      "FROM profile_ratings r "
      "LEFT JOIN movies m ON r.content_type = 'movie' AND m.stream_id = r.content_id AND m.server_id = r.server_id "
      "LEFT JOIN series s ON r.content_type = 'series' AND s.series_id = r.content_id AND s.server_id = r.server_id "
      "LEFT JOIN episodes e ON r.content_type = 'episode' AND e.ep_id = r.content_id AND e.server_id = r.server_id "
      "WHERE " + filter + " ORDER BY r.rated_at DESC" + page + skip;
  return JsonResults::Node(db.Query(sql, args, stop));
}

host::Reply RatingsEndpoints::GetRating(const data::Database& db, std::int64_t profile_id, std::string content_type,
                                        std::int64_t content_id, std::optional<std::int64_t> server_id,
                                        std::stop_token stop) {
  std::string sql =
      "SELECT profile_id, content_type, content_id, server_id, score, rated_at FROM profile_ratings "
      "WHERE profile_id=@p0 AND content_type=@p1 AND content_id=@p2";
  data::DbArgs args{profile_id, content_type, content_id};
  // Without a server, the newest rating of this id across servers wins.
  if (server_id) {
    sql += " AND server_id=@p3";
    args.emplace_back(*server_id);
  }
  sql += " ORDER BY rated_at DESC LIMIT 1";
  const auto row = db.QuerySingle(sql, args, stop);
  return JsonResults::Node(row.value_or(Json::object()));
}

}  // namespace morvanta::api::profiles
