/*
 * Works out which catalogue item a playback request is about. Of checks the method and path
 * against the two route patterns, then hands the captured values to OfSigned or OfStart. The
 * signed route needs only the request, while the start route goes through ResolveStart, which
 * reads the account row because the same type word means different items on different accounts.
 */
#include "api/playback/playback_target.h"

#include "api/playback/account_rows.h"
#include "contract/value_parsers.h"

namespace morvanta::api::playback {
namespace {

// Names are compared without regard to case, and the first match wins.
std::optional<std::string> Value(const contract::RouteValues& values, std::string_view name) {
  for (const auto& [key, value] : values)
    if (host::EqualsIgnoreCase(key, name)) return value;
  return std::nullopt;
}

// An absent value and one that is not a number both come back empty, so callers need a single
// test.
std::optional<std::int64_t> Long(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return contract::ValueParsers::Int64(*text);
}

// Each pattern is parsed once, on first use, and kept for the life of the process. Any text other
// than kSignedPattern yields the start route.
const contract::RoutePattern& Pattern(std::string_view relative) {
  static const contract::RoutePattern signed_route =
      contract::RoutePattern::Parse(std::string(PlaybackTargets::kGroup) + std::string(PlaybackTargets::kSignedPattern));
  static const contract::RoutePattern start_route =
      contract::RoutePattern::Parse(std::string(PlaybackTargets::kGroup) + std::string(PlaybackTargets::kStartPattern));
  return relative == PlaybackTargets::kSignedPattern ? signed_route : start_route;
}

}  // namespace

std::optional<PlaybackTarget> PlaybackTargets::OfSigned(const contract::RouteValues& values,
                                                        const contract::QueryString& query) {
  const auto stream_id = Long(Value(values, "streamId"));
  const auto server_id = Long(query.Get("server_id"));
  if (!stream_id || !server_id) return std::nullopt;
  return PlaybackTarget{"live", *stream_id, *server_id};
}

PlaybackTargets::Start PlaybackTargets::ResolveStart(const data::Database& db, std::int64_t server_id,
                                                     const std::string& content_type, std::int64_t stream_id,
                                                     std::stop_token stop) {
  Start start;
  start.kind = content_type == "episode" ? std::string("series") : content_type;
  // First guess, before the account is known: "movie" is judged as "vod" but keeps the kind
  // "movie".
  start.judged = {content_type == "movie" ? std::string("vod") : content_type, stream_id, server_id};
  start.account = db.QuerySingle("SELECT * FROM servers WHERE id=@p0", {server_id}, std::move(stop));
  // Without an account the first guess stands, so "series" is still judged as "series" and OfStart
  // still returns a target.
  if (!start.account) return start;
  start.playlist = AccountRows::IsPlaylist(*start.account);
  if (start.playlist) {
    start.judged.kind = "live";
  } else if (start.kind == "series") {
    // Both "series" and "episode" arrive here with the kind "series".
    start.judged.kind = "episode";
  } else if (start.kind != "live" && start.kind != "movie") {
    // An empty kind marks a type that cannot be played: "radio" leaves `kind` empty and
    // `judged.kind` "radio".
    start.kind.clear();
  }
  return start;
}

std::optional<PlaybackTarget> PlaybackTargets::OfStart(const data::Database& db, const contract::RouteValues& values,
                                                       std::stop_token stop) {
  const auto content_type = Value(values, "content_type");
  const auto stream_id = Long(Value(values, "stream_id"));
  const auto server_id = Long(Value(values, "server_id"));
  if (!content_type || !stream_id || !server_id) return std::nullopt;
  return ResolveStart(db, *server_id, *content_type, *stream_id, std::move(stop)).judged;
}

std::optional<PlaybackTarget> PlaybackTargets::Of(const data::Database& db, const host::Request& request,
                                                  std::stop_token stop) {
  const bool get = host::EqualsIgnoreCase(request.method, "GET");
  const bool post = host::EqualsIgnoreCase(request.method, "POST");
  if (!get && !post) return std::nullopt;
  const auto segments = contract::RoutePattern::SplitPath(request.path);
  contract::RouteValues values;
  if (get && Pattern(kSignedPattern).Match(segments, values))
    return OfSigned(values, contract::QueryString::Parse(request.query));
  values.clear();
  if (post && Pattern(kStartPattern).Match(segments, values)) return OfStart(db, values, std::move(stop));
  return std::nullopt;
}

}  // namespace morvanta::api::playback
