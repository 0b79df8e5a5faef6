/*
 * Answers the track and language routes in the same three steps: load the account row, decide from
 * the count of open sessions whether a probe is allowed, then hand both to the track discovery or
 * the catalogue. An unknown account ends the request with a 404 before the sessions or a source
 * are consulted. For a given profile, the track reply is extended with a preference built from the
 * profile's language and its remembered choices.
 */
#include "api/playback/streams_tracks_endpoints.h"

#include "contract/json_results.h"
#include "live/preferred_tracks.h"
#include "providers/xtream_values.h"

namespace morvanta::api::playback {
namespace {

using contract::Json;
using contract::JsonResults;

constexpr std::string_view kTracksAccountQuery = "SELECT * FROM servers WHERE id=@p0";

host::Reply ServerMissing() { return JsonResults::Coded(404, std::string("playback.server_missing")); }

}  // namespace

std::optional<std::string> StreamsTracksEndpoints::LanguageOf(const data::Database& db, std::int64_t profile_id,
                                                              std::stop_token stop) {
  // A missing profile row and a null language both come out as none, so GetTracks still builds a
  // preference for an unknown profile instead of failing.
  const auto row = db.QuerySingle("SELECT language FROM profiles WHERE id=@p0", {profile_id}, stop);
  if (!row) return std::nullopt;
  return providers::XtreamValues::Text(providers::XtreamValues::Member(*row, "language"));
}

host::Reply StreamsTracksEndpoints::GetTracks(const data::Database& db, live::ITrackDiscovery& tracks,
                                              live::IRemuxSessions& sessions, live::ITrackLanguageMemory& languages,
                                              std::int64_t server_id, const std::string& content_type,
                                              std::int64_t stream_id, std::optional<std::int64_t> profile_id,
                                              std::stop_token stop) {
  const auto row = db.QuerySingle(kTracksAccountQuery, {server_id}, stop);
  if (!row) return ServerMissing();
  // Taken once per request, before the lookup: with one open session the count is 1 and probing is
  // off, with 0 it is on.
  const bool may_probe = sessions.ActiveFor(server_id) <= 0;
  Json found = tracks.Tracks(*row, content_type, stream_id, stop, may_probe);
  // Adding a named member to a JSON array or scalar would throw, so a result that is not an object
  // is returned as it came.
  if (profile_id && found.is_object()) {
    const auto language = LanguageOf(db, *profile_id, stop);
    const auto audio = languages.Choices(*profile_id, "audio", stop);
    const auto subtitle = languages.Choices(*profile_id, "subtitle", stop);
    // The right side is evaluated first, so Counted sees the found tracks without a "preferred"
    // member.
    found["preferred"] = live::PreferredTracks::Counted(found, language, audio, subtitle);
  }
  return JsonResults::Node(found);
}

host::Reply StreamsTracksEndpoints::GetLanguages(const data::Database& db, live::ITrackCatalogue& catalogue,
                                                 live::IRemuxSessions& sessions, std::int64_t server_id,
                                                 const std::string& content_type, std::int64_t stream_id,
                                                 std::stop_token stop) {
  const auto row = db.QuerySingle(kTracksAccountQuery, {server_id}, stop);
  if (!row) return ServerMissing();
  const bool may_probe = sessions.ActiveFor(server_id) <= 0;
  const live::ContentLanguages found = catalogue.Languages(*row, content_type, stream_id, may_probe, stop);
  return JsonResults::Node(Json{{"audio", found.audio}, {"subtitle", found.subtitle}, {"known", found.known}});
}

}  // namespace morvanta::api::playback
