/*
 * Registers the HTTP routes for downloads, recordings, planned recordings, still frames and
 * images. Each route pairs a pattern and a handler with a list of readers, and the readers stand
 * in the order of the handler's parameters, so path, query, body and shared services arrive as
 * plain arguments. MapLibrary runs the five group functions on one router. Nothing is kept here
 * between requests; state lives in the services the handlers are given.
 */
#include "api/library/routes.h"

#include "api/library/download_endpoints.h"
#include "api/library/frame_endpoints.h"
#include "api/library/image_endpoints.h"
#include "api/library/recording_endpoints.h"
#include "api/library/recording_schedule_endpoints.h"
#include "contract/catalogue_records.h"

namespace morvanta::api::library {

using namespace morvanta::contract;  // the readers of the route tables

// Two endpoints are bound through adapter lambdas because their parameters differ from what the
// readers deliver: `file` adds a fixed flag and `play` bundles loose query values. The rest are
// bound directly.
void MapDownloads(Router& router, const LibraryServices& s) {
  using D = DownloadEndpoints;
  // The file route and the offline link share one handler; only the link checks its signature.
  const auto file = [](bool offline) {
    // `offline` is captured by value, since the handler runs for requests after this outer lambda
    // has returned and its parameter is gone.
    return [offline](morvanta::library::IDownloads& downloads, const data::Database& db,
                     live::IStreamTokenSigner& signer, const host::Request& request, std::int64_t id,
                     std::optional<std::int64_t> e, std::optional<std::string> t, std::stop_token stop) {
      return D::GetDownloadedFile(downloads, db, signer, request, offline, id, e, std::move(t), stop);
    };
  };
  const auto play = [](const data::Database& db, live::IStreamTokenSigner& signer,
                       morvanta::library::IDownloads& downloads, media::IMediaInspector& inspector,
                       live::IRemuxSessions& sessions, const host::ListenPort& listening, std::int64_t id,
                       std::optional<std::int64_t> offset_ms, std::optional<std::int32_t> audio_index,
                       std::optional<std::int32_t> subtitle_index, std::optional<bool> client_hevc,
                       std::optional<bool> client_hevc10, std::optional<bool> client_vp9,
                       std::optional<bool> client_av1, std::stop_token stop) {
    // The braces fill one argument by position, so their order has to stay that of its fields; the
    // four client flags share a type, and swapping two would still compile. Absent values stay
    // empty optionals here, unlike in MapRecordings, where a missing codec flag becomes false.
    return D::PlayDownload(db, signer, downloads, inspector, sessions, listening, id,
                           {offset_ms, audio_index, subtitle_index, client_hevc, client_hevc10, client_vp9, client_av1},
                           stop);
  };
  // Builds a fresh set of readers for each of the two file routes, in the order of the inner
  // lambda's parameters from `downloads` to `stop`. Capturing `s` by reference works because this
  // is called only while MapDownloads runs.
  const auto file_readers = [&s] {
    return std::make_tuple(Service(s.downloads), Service(s.db), Service(s.signer), HttpRequest(), RequiredLong("id"),
                           OptionalLong("e"), OptionalText("t"), Cancel());
  };

  router.Post("/api/downloads", D::StartDownload, Service(s.db), Service(s.downloads), OptionalBody<JsonObject>(),
              Cancel());
  auto downloads = router.Group("/api/downloads");
  // The single id segment changes meaning with the method: GET /api/downloads/5 lists the
  // downloads of profile 5, while DELETE /api/downloads/5 removes download 5.
  downloads.Get   ("/{profile_id:long}",    D::ListDownloads, Service(s.downloads), RequiredLong("profile_id"), Cancel());
  downloads.Delete("/{id:long}",            D::DeleteDownload, Service(s.downloads), RequiredLong("id"), Cancel());
  // std::apply unpacks the tuple, because Get takes its readers as separate arguments.
  std::apply([&](auto... readers) { downloads.Get("/{id:long}/file", file(false), readers...); }, file_readers());
  downloads.Post  ("/{id:long}/play",       play, Service(s.db), Service(s.signer), Service(s.downloads),
                   Service(s.inspector), Service(s.sessions), Service(s.listening), RequiredLong("id"),
                   OptionalLong("offset_ms"), OptionalInt("audio_index"), OptionalInt("subtitle_index"),
                   OptionalBool("client_hevc"), OptionalBool("client_hevc10"), OptionalBool("client_vp9"),
                   OptionalBool("client_av1"), Cancel())
      .WaitsOnProvider();
  downloads.Get   ("/{id:long}/tracks",     D::DownloadTracks, Service(s.downloads), Service(s.inspector),
                   RequiredLong("id"), Cancel())
      .WaitsOnProvider();
  // Registered on the router itself, as the path lies outside the downloads group. A GET of
  // /api/offline/12 runs GetDownloadedFile with `offline` true and id 12; /api/downloads/12/file
  // runs it with false.
  std::apply([&](auto... readers) { router.Get("/api/offline/{id:long}", file(true), readers...); }, file_readers());
  downloads.Post  ("/{id:long}/pause",      D::PauseDownload, Service(s.downloads), RequiredLong("id"), Cancel());
  downloads.Post  ("/{id:long}/resume",     D::ResumeDownload, Service(s.downloads), RequiredLong("id"), Cancel());
  // The word "state" is no whole number, so it does not fit "/{profile_id:long}", a GET with as
  // many segments. Without the ":long" there, both patterns would fit this path.
  downloads.Get   ("/state",                D::DescribeState, Service(s.line), Service(s.db), Cancel());
}

// A recording is started by server, content type and content id; the later steps go by the
// recording's own id.
void MapRecordings(Router& router, const LibraryServices& s) {
  using R = RecordingEndpoints;
  const auto play = [](const data::Database& db, morvanta::library::IRecordings& recordings,
                       live::IRemuxSessions& sessions, const host::ListenPort& listening, std::int64_t id,
                       std::optional<std::int64_t> offset_ms, std::optional<bool> client_hevc,
                       std::optional<bool> client_hevc10, std::optional<bool> client_vp9,
                       std::optional<bool> client_av1, std::stop_token stop) {
    // A flag the client leaves out counts as false, so a codec is taken as playable only when the
    // client says so: client_hevc=true alone gives hevc true and hevc10, vp9 and av1 false.
    media::ClientCodecs client;
    client.hevc = client_hevc.value_or(false);
    client.hevc10 = client_hevc10.value_or(false);
    client.vp9 = client_vp9.value_or(false);
    client.av1 = client_av1.value_or(false);
    return R::PlayRecording(db, recordings, sessions, listening, id, offset_ms, client, stop);
  };

  auto recordings = router.Group("/api/recordings");
  recordings.Get   ("/",                  R::ListRecordings, Service(s.recordings), Cancel());
  recordings.Get   ("/limits",            R::DescribeLimits, Service(s.recordings), Cancel());
  // Both ids have to be whole numbers for the pattern to fit, but the content type is plain text,
  // so an unknown word still reaches StartRecording.
  recordings.Post  ("/start/{server_id:long}/{content_type}/{content_id:long}", R::StartRecording,
                    Service(s.secrets), Service(s.db), Service(s.recordings), Service(s.tracks),
                    RequiredLong("server_id"), RequiredText("content_type"), RequiredLong("content_id"),
                    OptionalText("kind"), Cancel());
  recordings.Get   ("/{id:long}",         R::GetRecording, Service(s.recordings), RequiredLong("id"), Cancel());
  recordings.Post  ("/{id:long}/stop",    R::StopRecording, Service(s.recordings), RequiredLong("id"), Cancel());
  recordings.Post  ("/{id:long}/play",    play, Service(s.db), Service(s.recordings), Service(s.sessions),
                    Service(s.listening), RequiredLong("id"), OptionalLong("offset_ms"), OptionalBool("client_hevc"),
                    OptionalBool("client_hevc10"), OptionalBool("client_vp9"), OptionalBool("client_av1"), Cancel());
  recordings.Delete("/{id:long}",         R::DeleteRecording, Service(s.recordings), RequiredLong("id"), Cancel());
}

// This prefix lies under "/api/recordings", whose GET and DELETE by id ask for a whole number;
// "schedule" is none, so the two groups do not overlap.
void MapRecordingSchedules(Router& router, const LibraryServices& s) {
  using S = RecordingScheduleEndpoints;
  auto schedules = router.Group("/api/recordings/schedule");
  schedules.Get   ("/",          S::ListSchedules, Service(s.db), Cancel());
  schedules.Post  ("/",          S::CreateSchedule, Service(s.db), Service(s.clock), OptionalBody<ScheduleBody>(),
                   Cancel());
  // Needs the recordings service beside the database, because cancelling may have to stop a
  // running capture as well as change the row.
  schedules.Delete("/{id:long}", S::CancelSchedule, Service(s.db), Service(s.recordings), RequiredLong("id"), Cancel());
}

void MapFrames(Router& router, const LibraryServices& s) {
  router.Post("/api/frames", FrameEndpoints::SaveFrame, Service(s.db), Service(s.frames), OptionalBody<FrameBody>(),
              Cancel());
  // The key is untyped text and the frame store is the only service passed, so a frame is looked
  // up without the database.
  router.Get("/api/frames/{key}", FrameEndpoints::GetFrame, Service(s.frames), RequiredText("key"));
}

void MapImages(Router& router, const LibraryServices& s) {
  // `u` is read as optional, so GetImage itself has to deal with a request that lacks it.
  router.Get("/api/images", ImageEndpoints::GetImage, Service(s.images), Service(s.db), OptionalText("u"), Cancel())
      .WaitsOnProvider();
  router.Get("/api/image-cache/stats", ImageEndpoints::GetStats, Service(s.images));
}

// A new group function has to be added to this list, or its routes are not registered along with
// the others.
void MapLibrary(Router& router, const LibraryServices& services) {
  MapDownloads(router, services);
  MapRecordings(router, services);
  MapRecordingSchedules(router, services);
  MapFrames(router, services);
  MapImages(router, services);
}

}  // namespace morvanta::api::library
