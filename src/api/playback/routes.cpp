#include "api/playback/routes.h"

#include "api/playback/live_preview_endpoints.h"
#include "api/playback/playback_target.h"
#include "api/playback/streams_remux_endpoints.h"
#include "api/playback/streams_tracks_endpoints.h"
#include "contract/catalogue_records.h"

namespace morvanta::api::playback {

using namespace morvanta::contract;  // the readers of the route tables

void MapStreamsLive(Router& router, const PlaybackServices& s) {
  auto streams = router.Group(std::string(PlaybackTargets::kGroup));
  streams.Get(PlaybackTargets::kSignedPattern, StreamsLiveEndpoints::GetSignedUrl, Service(s.secrets), Service(s.db),
              Service(s.signer), Service(s.upstream), Service(s.hls), Service(s.previews), Service(s.neighbours),
              HttpRequest(),
              RequiredText("contentType"), RequiredLong("streamId"), RequiredLong("server_id"),
              OptionalInt("profile_id"), Cancel());
  streams.Post("/live/warm", StreamsLiveEndpoints::WarmChannel, Service(s.secrets), Service(s.db), Service(s.hls),
               Service(s.upstream), Service(s.neighbours), OptionalBody<ChannelWarmBody>(), Cancel());
  streams.Get("/live/{serverId:long}/{streamId:long}.m3u8", StreamsLiveEndpoints::LivePlaylist, Service(s.secrets),
              Service(s.db), Service(s.signer), Service(s.upstream), Service(s.line), Service(s.holders),
              HttpRequest(), RequiredLong("serverId"), RequiredLong("streamId"), OptionalLong("e"),
              OptionalText("t"), Cancel());
  streams.Get("/variant.m3u8", StreamsLiveEndpoints::LiveVariant, Service(s.signer), Service(s.upstream),
              Service(s.line), Service(s.holders), HttpRequest(), OptionalText("u"), OptionalLong("e"),
              OptionalText("t"), Cancel());
  streams.Get("/segment", StreamsLiveEndpoints::LiveSegment, Service(s.signer), Service(s.upstream),
              OptionalText("u"), OptionalLong("e"), OptionalText("t"), Cancel());
}

void MapStreamsRemux(Router& router, const PlaybackServices& s) {
  auto streams = router.Group(std::string(PlaybackTargets::kGroup));
  streams.Get("/startup-budget", StreamsRemuxEndpoints::StartupBudget);
  streams.Get("/opening/{opening_id}", StreamsRemuxEndpoints::OpeningNote, Service(s.openings),
              RequiredText("opening_id"));
  streams.Get("/line-status", StreamsRemuxEndpoints::LineStatus, Service(s.secrets), Service(s.db), Service(s.xtream),
              Service(s.neighbours), RequiredLong("server_id"), Cancel());
  streams.Post("/picture", StreamsRemuxEndpoints::ReportPicture, OptionalBody<JsonObject>());
}

void MapStreamsTracks(Router& router, const PlaybackServices& s) {
  auto streams = router.Group(std::string(PlaybackTargets::kGroup));
  streams.Get("/tracks/{serverId:long}/{contentType}/{streamId:long}", StreamsTracksEndpoints::GetTracks,
              Service(s.db), Service(s.tracks), Service(s.neighbours), Service(s.track_languages),
              RequiredLong("serverId"), RequiredText("contentType"), RequiredLong("streamId"),
              OptionalLong("profile_id"), Cancel());
  streams.Get("/languages/{serverId:long}/{contentType}/{streamId:long}", StreamsTracksEndpoints::GetLanguages,
              Service(s.db), Service(s.track_catalogue), Service(s.neighbours), RequiredLong("serverId"),
              RequiredText("contentType"), RequiredLong("streamId"), Cancel());
}

void MapLivePreviews(Router& router, const PlaybackServices& s) {
  auto previews = router.Group("/api/live/previews");
  previews.Get("", LivePreviewEndpoints::Known, Service(s.previews), RequiredLong("server_id"),
               OptionalText("stream_ids"), Cancel());
  previews.Post("", LivePreviewEndpoints::Ask, Service(s.previews), OptionalBody<PreviewRequest>(), Cancel());
  previews.Delete("", LivePreviewEndpoints::Halt, Service(s.previews));
}

void MapPlayback(Router& router, const PlaybackServices& services) {
  MapStreamsLive(router, services);
  MapStreamsRemux(router, services);
  MapStreamsTracks(router, services);
  MapLivePreviews(router, services);
}

}  // namespace morvanta::api::playback
