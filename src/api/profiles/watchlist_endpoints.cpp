// The watchlist routes of ProfilesEndpoints.
#include "api/profiles/profiles_endpoints.h"
#include "contract/json_results.h"

namespace morvanta::api::profiles {

using contract::JsonResults;

// Returns the whole list without paging, and does not check that the profile exists, as
// AddToWatchlist does.
host::Reply ProfilesEndpoints::GetWatchlist(const data::Database& db, std::int64_t profile_id, std::stop_token stop) {
  return JsonResults::Node(
      db.Query("SELECT * FROM profile_watchlist WHERE profile_id=@p0 ORDER BY added_at DESC", {profile_id}, stop));
}

host::Reply ProfilesEndpoints::AddToWatchlist(const data::Database& db, const host::IClock& clock,
                                              std::int64_t profile_id, std::optional<contract::WatchlistEntry> body,
                                              std::stop_token stop) {
  // The profile id comes from the route, so only the three fields that identify the item are
  // checked here.
  if (!body || !body->content_type || !body->content_id || !body->server_id) {
    return JsonResults::Coded(422, "profile.content_target_required");
  }
  if (!db.QuerySingle("SELECT id FROM profiles WHERE id=@p0", {profile_id}, stop)) {
    return JsonResults::Coded(404, "profile.not_found");
  }
  // On a key conflict, SQLite's OR REPLACE removes the old row and inserts a new one, so adding an
  // item again gives it a fresh added_at and moves it to the top of the list.
  db.Execute(
      "INSERT OR REPLACE INTO profile_watchlist\n    (profile_id, content_type, content_id, server_id, added_at)\n"
      "VALUES (@p0, @p1, @p2, @p3, @p4)",
      {profile_id, *body->content_type, *body->content_id, *body->server_id, clock.UnixSeconds()}, stop);
  return Ok();
}

host::Reply ProfilesEndpoints::RemoveFromWatchlist(const data::Database& db, std::int64_t profile_id,
                                                   std::string content_type, std::int64_t content_id,
                                                   std::int64_t server_id, std::stop_token stop) {
  // The item is matched on its server too, so the same id on another server stays. Removing an
  // entry that is not there still answers Ok.
  db.Execute("DELETE FROM profile_watchlist\nWHERE profile_id=@p0 AND content_type=@p1 AND content_id=@p2 AND server_id=@p3",
             {profile_id, content_type, content_id, server_id}, stop);
  return Ok();
}

}  // namespace morvanta::api::profiles
