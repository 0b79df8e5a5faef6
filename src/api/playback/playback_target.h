#pragma once
// What a request to start playback is about, as the handlers open it and the parental guard
// judges it: the signed live-address route and the session start route, read exactly as their
// route tables bind them. The signed route always hands out a channel's live address, whatever
// its type segment says, so its target is always of kind "live". The session start route plays
// by id: a playlist account's channel whatever the type word says, and on a provider account the
// episode for both "series" and "episode".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <stop_token>

#include <nlohmann/json.hpp>

#include "contract/query_string.h"
#include "contract/route_pattern.h"
#include "data/database.h"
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

  // What the session start route opens for (server, content type, id) and what is judged of it.
  struct Start {
    std::optional<nlohmann::ordered_json> account;  // the "servers" row; none when there is none
    bool playlist = false;                          // a playlist ("m3u") account
    // The kind of address the handler builds and whether it plays as live: the type word, with
    // "episode" read as "series". A provider account plays only "live", "movie" and "series".
    std::string kind;
    // The item judged: a playlist account's channel ("live"); on a provider account "live", a
    // film ("vod" for "movie"), an episode ("episode" for "series" and "episode"), or the type
    // word as sent when the handler will refuse it.
    PlaybackTarget judged;
  };
  static Start ResolveStart(const data::Database& db, std::int64_t server_id, const std::string& content_type,
                            std::int64_t stream_id, std::stop_token stop = {});

  // A GET of the signed route: ("live", streamId, "server_id" of the query); none when
  // "server_id" is absent or not a whole number (empty included).
  static std::optional<PlaybackTarget> OfSigned(const contract::RouteValues& values, const contract::QueryString& query);
  // A POST of the start route: the judged item of ResolveStart for its values.
  static std::optional<PlaybackTarget> OfStart(const data::Database& db, const contract::RouteValues& values,
                                               std::stop_token stop = {});
  // The target of `request` when it is a GET of the signed route or a POST of the start route;
  // none for any other request.
  static std::optional<PlaybackTarget> Of(const data::Database& db, const host::Request& request,
                                          std::stop_token stop = {});
};

}  // namespace morvanta::api::playback
