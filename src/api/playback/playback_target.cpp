#include "api/playback/playback_target.h"

#include "contract/value_parsers.h"

namespace morvanta::api::playback {
namespace {

std::optional<std::string> Value(const contract::RouteValues& values, std::string_view name) {
  for (const auto& [key, value] : values)
    if (host::EqualsIgnoreCase(key, name)) return value;
  return std::nullopt;
}

std::optional<std::int64_t> Long(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return contract::ValueParsers::Int64(*text);
}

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

std::optional<PlaybackTarget> PlaybackTargets::OfStart(const contract::RouteValues& values) {
  const auto content_type = Value(values, "content_type");
  const auto stream_id = Long(Value(values, "stream_id"));
  const auto server_id = Long(Value(values, "server_id"));
  if (!content_type || !stream_id || !server_id) return std::nullopt;
  return PlaybackTarget{*content_type == "movie" ? std::string("vod") : *content_type, *stream_id, *server_id};
}

std::optional<PlaybackTarget> PlaybackTargets::Of(const host::Request& request) {
  const bool get = host::EqualsIgnoreCase(request.method, "GET");
  const bool post = host::EqualsIgnoreCase(request.method, "POST");
  if (!get && !post) return std::nullopt;
  const auto segments = contract::RoutePattern::SplitPath(request.path);
  contract::RouteValues values;
  if (get && Pattern(kSignedPattern).Match(segments, values))
    return OfSigned(values, contract::QueryString::Parse(request.query));
  values.clear();
  if (post && Pattern(kStartPattern).Match(segments, values)) return OfStart(values);
  return std::nullopt;
}

}  // namespace morvanta::api::playback
