#pragma once
// What a request to start playback is about, as the parental guard judges it: the signed
// live-address route and the session start route, read exactly as their route tables bind them.
// The signed route always hands out a channel's live address, whatever its type segment says, so
// its target is always of kind "live".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contract/query_string.h"
#include "contract/route_pattern.h"
#include "host/http_message.h"

namespace morvanta::api::playback {

struct PlaybackTarget {
  std::string kind;  // the catalogue's type word: "live", "vod" (a film), or the start route's type as sent
  std::int64_t item_id = 0;
  std::int64_t server_id = 0;
  bool operator==(const PlaybackTarget&) const = default;
};

class PlaybackTargets {
 public:
  // The route group and the two patterns under it, as the route tables register them.
  static constexpr std::string_view kGroup = "/api/streams";
  static constexpr std::string_view kSignedPattern = "/signed/{contentType}/{streamId:long}";
  static constexpr std::string_view kStartPattern = "/remux/start/{server_id:long}/{content_type}/{stream_id:long}";

  // A GET of the signed route: ("live", streamId, "server_id" of the query); none when
  // "server_id" is absent or not a whole number (empty included).
  static std::optional<PlaybackTarget> OfSigned(const contract::RouteValues& values, const contract::QueryString& query);
  // A POST of the start route: (the content type with "movie" read as "vod", stream_id, server_id).
  static std::optional<PlaybackTarget> OfStart(const contract::RouteValues& values);
  // The target of `request` when it is a GET of the signed route or a POST of the start route;
  // none for any other request.
  static std::optional<PlaybackTarget> Of(const host::Request& request);
};

}  // namespace morvanta::api::playback
