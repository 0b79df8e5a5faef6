/*
 * Registers the HTTP routes that open, follow and stop playback, list tracks and manage channel
 * pictures. Each route binds a handler to readers that supply its parameters in order, from shared
 * services, path, query and body. The signed and start patterns come from PlaybackTargets, which
 * matches requests against the same constants, so binding and judging follow one definition.
 * MapPlayback runs the four group functions on one router, and three of them share the prefix
 * PlaybackTargets::kGroup.
 */
#include "api/playback/routes.h"

#include "api/playback/live_preview_endpoints.h"
#include "api/playback/playback_target.h"
#include "api/playback/streams_live_endpoints.h"
#include "api/playback/streams_remux_endpoints.h"
#include "api/playback/streams_tracks_endpoints.h"
#include "contract/catalogue_records.h"

namespace morvanta::api::playback {

using namespace morvanta::contract;  // the readers of the route tables

// Live addresses: the signed entry point, warming a channel, and the playlist, variant and segment
// requests that read `e` and `t` from the query.
void MapStreamsLive(Router& router, const PlaybackServices& s) {
  auto streams = router.Group(std::string(PlaybackTargets::kGroup));
  // The names given to the readers have to match those inside kSignedPattern.
  // PlaybackTargets::OfSigned looks up "streamId" and "server_id" too, so a rename has to be made
  // in both places.
  streams.Get(PlaybackTargets::kSignedPattern, StreamsLiveEndpoints::GetSignedUrl, Service(s.secrets), Service(s.db),
              Service(s.signer), Service(s.upstream), Service(s.hls), Service(s.previews), Service(s.sessions),
              HttpRequest(),
              RequiredText("contentType"), RequiredLong("streamId"), RequiredLong("server_id"),
              OptionalInt("profile_id"), Cancel())
      .WaitsOnProvider();
  streams.Post("/live/warm", StreamsLiveEndpoints::WarmChannel, Service(s.secrets), Service(s.db), Service(s.hls),
               Service(s.upstream), Service(s.sessions), OptionalBody<ChannelWarmBody>(), Cancel())
      .WaitsOnProvider();
  // The ".m3u8" ending is part of the pattern: /live/3/45.m3u8 gives server 3 and stream 45. It
  // also keeps this route apart from "/live/{stream_id:long}/rewind", which has as many segments.
  streams.Get("/live/{serverId:long}/{streamId:long}.m3u8", StreamsLiveEndpoints::LivePlaylist, Service(s.secrets),
              Service(s.db), Service(s.signer), Service(s.upstream), Service(s.line), Service(s.holders),
              HttpRequest(), RequiredLong("serverId"), RequiredLong("streamId"), OptionalLong("e"),
              OptionalText("t"), Cancel())
      .WaitsOnProvider();
  // `u`, `e` and `t` are all optional to the readers, so LiveVariant itself has to deal with a
  // request that lacks one.
  streams.Get("/variant.m3u8", StreamsLiveEndpoints::LiveVariant, Service(s.db), Service(s.signer), Service(s.upstream),
              Service(s.line), Service(s.holders), HttpRequest(), OptionalText("u"), OptionalLong("e"),
              OptionalText("t"), Cancel())
      .WaitsOnProvider([&signer = s.signer](const host::Request& request) {
        // The path names no server, so the provider has to be worked out from the request. The
        // lambda captures the signer by reference and not the whole of `s`; the signer has to live
        // as long as the route.
        return StreamsLiveEndpoints::ProviderOfSigned(signer, request);
      });
  // Marked with OpensStream instead of WaitsOnProvider, and decided for each request by
  // SignedSegment. The handler gets no database, only the signer and the upstream service.
  streams.Get("/segment", StreamsLiveEndpoints::LiveSegment, Service(s.signer), Service(s.upstream),
              OptionalText("u"), OptionalLong("e"), OptionalText("t"), Cancel())
      .OpensStream([&signer = s.signer](const host::Request& request) {
        return StreamsLiveEndpoints::SignedSegment(signer, request);
      });
}

// Sessions by id: starting, preparing, pausing, polling and stopping them, along with the status
// routes around them.
void MapStreamsRemux(Router& router, const PlaybackServices& s) {
  auto streams = router.Group(std::string(PlaybackTargets::kGroup));
  // The readers below have to follow the lambda's parameters one by one. Several share a type,
  // such as `transcode` and the client flags or `server_id` and `stream_id`, so a swapped pair
  // would compile and bind the wrong value.
  streams.Post(PlaybackTargets::kStartPattern,
               [s](std::int64_t server_id, const std::string& content_type, std::int64_t stream_id,
                    std::optional<std::string> opening_id, std::optional<bool> transcode,
                    std::optional<std::int64_t> offset_ms, std::optional<std::int32_t> audio_index,
                    std::optional<std::int32_t> subtitle_index, std::optional<std::string> subtitle_codec,
                    std::optional<bool> client_hevc, std::optional<bool> client_hevc10, std::optional<bool> client_vp9,
                    std::optional<bool> client_av1, std::stop_token stop) {
                 // The lambda holds its own copy of `s`, so it does not depend on the caller's
                 // struct still existing when a request comes. The ten optional values are
                 // gathered into one braced argument, filled by position; the strings are moved,
                 // as they are not used again.
                 return StreamsRemuxEndpoints::StartRemux(
                     s.secrets, s.db, s.sessions, s.tracks, s.xtream, s.port, s.openings, server_id, content_type,
                     stream_id,
                     {std::move(opening_id), transcode, offset_ms, audio_index, subtitle_index,
                      std::move(subtitle_codec), client_hevc, client_hevc10, client_vp9, client_av1},
                     std::move(stop));
               },
               RequiredLong("server_id"), RequiredText("content_type"), RequiredLong("stream_id"),
               OptionalText("opening_id"), OptionalBool("transcode"), OptionalLong("offset_ms"),
               OptionalInt("audio_index"), OptionalInt("subtitle_index"), OptionalText("subtitle_codec"),
               OptionalBool("client_hevc"), OptionalBool("client_hevc10"), OptionalBool("client_vp9"),
               OptionalBool("client_av1"), Cancel())
      .WaitsOnProvider();
  streams.Post("/prepare", StreamsRemuxEndpoints::PrepareEdge, Service(s.secrets), Service(s.db), Service(s.xtream),
               Service(s.tracks), Service(s.edges), Service(s.capabilities), Service(s.sessions),
               OptionalBody<PrepareBody>(), Cancel())
      .WaitsOnProvider();
  // Session ids are plain text in these routes, so any word fits the segment and the handler has
  // to deal with an unknown id.
  streams.Delete("/remux/{session_id}", StreamsRemuxEndpoints::StopRemux, Service(s.sessions), Service(s.health),
                 RequiredText("session_id"));
  // The word "sessions" also fits "/remux/{session_id}" below, which puts no type on its segment.
  // The list is reached only if the router picks this literal route for it.
  streams.Get("/remux/sessions", StreamsRemuxEndpoints::ListSessions, Service(s.sessions));
  streams.Post("/remux/{session_id}/pause", StreamsRemuxEndpoints::PauseRemux, Service(s.db), Service(s.sessions),
               RequiredText("session_id"), OptionalBody<JsonObject>(), Cancel());
  // `position_ms` is optional, so a client can ask for the status without reporting where it is.
  streams.Get("/remux/{session_id}", StreamsRemuxEndpoints::SessionStatus, Service(s.db), Service(s.sessions),
              Service(s.health), Service(s.clock), RequiredText("session_id"), OptionalLong("position_ms"), Cancel());
  streams.Get("/remux/{session_id}/frame", StreamsRemuxEndpoints::SessionFrame, Service(s.sessions),
              Service(s.grabber), RequiredText("session_id"), OptionalLong("position_ms"), Cancel());
  // The stream id is in the path but `server_id` is an optional query value, so LiveRewind may
  // have to find the session by stream alone.
  streams.Get("/live/{stream_id:long}/rewind", StreamsRemuxEndpoints::LiveRewind, Service(s.db), Service(s.sessions),
              RequiredLong("stream_id"), OptionalLong("server_id"), Cancel());
  // Has no readers at all: the answer depends neither on the request nor on a service from `s`.
  streams.Get("/startup-budget", StreamsRemuxEndpoints::StartupBudget);
  streams.Get("/opening/{opening_id}", StreamsRemuxEndpoints::OpeningNote, Service(s.openings),
              RequiredText("opening_id"));
  // Unlike the other status routes here, this one is marked as waiting on the provider, and its
  // `server_id` is required.
  streams.Get("/line-status", StreamsRemuxEndpoints::LineStatus, Service(s.secrets), Service(s.db), Service(s.xtream),
              Service(s.sessions), RequiredLong("server_id"), Cancel())
      .WaitsOnProvider();
  streams.Post("/picture", StreamsRemuxEndpoints::ReportPicture, OptionalBody<JsonObject>());
}

// Both routes name an item by server, content type and stream, but they draw on different
// services: GetTracks on `tracks` and `track_languages`, GetLanguages on `track_catalogue`. Only
// GetTracks takes a profile.
void MapStreamsTracks(Router& router, const PlaybackServices& s) {
  auto streams = router.Group(std::string(PlaybackTargets::kGroup));
  streams.Get("/tracks/{serverId:long}/{contentType}/{streamId:long}", StreamsTracksEndpoints::GetTracks,
              Service(s.db), Service(s.tracks), Service(s.sessions), Service(s.track_languages),
              RequiredLong("serverId"), RequiredText("contentType"), RequiredLong("streamId"),
              OptionalLong("profile_id"), Cancel())
      .WaitsOnProvider();
  streams.Get("/languages/{serverId:long}/{contentType}/{streamId:long}", StreamsTracksEndpoints::GetLanguages,
              Service(s.db), Service(s.track_catalogue), Service(s.sessions), RequiredLong("serverId"),
              RequiredText("contentType"), RequiredLong("streamId"), Cancel())
      .WaitsOnProvider();
}

// The empty pattern puts all three routes on the group's own path, so the method alone decides
// between reading, queueing and stopping.
void MapLivePreviews(Router& router, const PlaybackServices& s) {
  auto previews = router.Group("/api/live/previews");
  // `stream_ids` is read as raw text and split later by ChannelsIn; leaving it out gives an empty
  // list of channels, not an error.
  previews.Get("", LivePreviewEndpoints::Known, Service(s.previews), RequiredLong("server_id"),
               OptionalText("stream_ids"), Cancel());
  previews.Post("", LivePreviewEndpoints::Ask, Service(s.previews), OptionalBody<PreviewRequest>(), Cancel());
  previews.Delete("", LivePreviewEndpoints::Halt, Service(s.previews));
}

// The order of these calls is the order of registration.
void MapPlayback(Router& router, const PlaybackServices& services) {
  MapStreamsLive(router, services);
  MapStreamsRemux(router, services);
  MapStreamsTracks(router, services);
  MapLivePreviews(router, services);
}

}  // namespace morvanta::api::playback
