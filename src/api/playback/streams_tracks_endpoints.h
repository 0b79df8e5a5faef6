#pragma once
// The track and language routes under "/api/streams": the audio and subtitle tracks of one item
// (with a profile's preferred ones) and the languages it offers. A source is probed only while
// the account has no playback session, so a probe never competes with a stream for the line.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "live/remux_sessions.h"
#include "data/database.h"
#include "host/http_message.h"
#include "live/track_catalogue.h"
#include "live/track_discovery.h"
#include "live/track_language_memory.h"

namespace morvanta::api::playback {

class StreamsTracksEndpoints {
 public:
  // GET "/tracks/{serverId:long}/{contentType}/{streamId:long}": {"audio_tracks","subtitle_tracks"}
  // and, with "profile_id", "preferred" last. 404 "playback.server_missing".
  static host::Reply GetTracks(const data::Database& db, live::ITrackDiscovery& tracks,
                               live::IRemuxSessions& sessions, live::ITrackLanguageMemory& languages,
                               std::int64_t server_id, const std::string& content_type, std::int64_t stream_id,
                               std::optional<std::int64_t> profile_id, std::stop_token stop);
  // GET "/languages/{serverId:long}/{contentType}/{streamId:long}": {"audio","subtitle","known"}.
  // 404 "playback.server_missing".
  static host::Reply GetLanguages(const data::Database& db, live::ITrackCatalogue& catalogue,
                                  live::IRemuxSessions& sessions, std::int64_t server_id,
                                  const std::string& content_type, std::int64_t stream_id, std::stop_token stop);
  // The profile's "language", none without a profile row or for null.
  static std::optional<std::string> LanguageOf(const data::Database& db, std::int64_t profile_id,
                                               std::stop_token stop);
};

}  // namespace morvanta::api::playback
