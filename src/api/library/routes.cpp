#include "api/library/routes.h"

#include "api/library/download_endpoints.h"
#include "api/library/frame_endpoints.h"
#include "api/library/image_endpoints.h"
#include "contract/catalogue_records.h"

namespace morvanta::api::library {

using namespace morvanta::contract;  // the readers of the route tables

void MapDownloads(Router& router, const LibraryServices& s) {
  using D = DownloadEndpoints;
  // The file route and the offline link share one handler; only the link checks its signature.
  const auto file = [](bool offline) {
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
    return D::PlayDownload(db, signer, downloads, inspector, sessions, listening, id,
                           {offset_ms, audio_index, subtitle_index, client_hevc, client_hevc10, client_vp9, client_av1},
                           stop);
  };
  const auto file_readers = [&s] {
    return std::make_tuple(Service(s.downloads), Service(s.db), Service(s.signer), HttpRequest(), RequiredLong("id"),
                           OptionalLong("e"), OptionalText("t"), Cancel());
  };

  router.Post("/api/downloads", D::StartDownload, Service(s.db), Service(s.downloads), OptionalBody<JsonObject>(),
              Cancel());
  auto downloads = router.Group("/api/downloads");
  downloads.Get   ("/{profile_id:long}",    D::ListDownloads, Service(s.downloads), RequiredLong("profile_id"), Cancel());
  downloads.Delete("/{id:long}",            D::DeleteDownload, Service(s.downloads), RequiredLong("id"), Cancel());
  std::apply([&](auto... readers) { downloads.Get("/{id:long}/file", file(false), readers...); }, file_readers());
  downloads.Post  ("/{id:long}/play",       play, Service(s.db), Service(s.signer), Service(s.downloads),
                   Service(s.inspector), Service(s.sessions), Service(s.listening), RequiredLong("id"),
                   OptionalLong("offset_ms"), OptionalInt("audio_index"), OptionalInt("subtitle_index"),
                   OptionalBool("client_hevc"), OptionalBool("client_hevc10"), OptionalBool("client_vp9"),
                   OptionalBool("client_av1"), Cancel());
  downloads.Get   ("/{id:long}/tracks",     D::DownloadTracks, Service(s.downloads), Service(s.inspector),
                   RequiredLong("id"), Cancel());
  std::apply([&](auto... readers) { router.Get("/api/offline/{id:long}", file(true), readers...); }, file_readers());
  downloads.Post  ("/{id:long}/pause",      D::PauseDownload, Service(s.downloads), RequiredLong("id"), Cancel());
  downloads.Post  ("/{id:long}/resume",     D::ResumeDownload, Service(s.downloads), RequiredLong("id"), Cancel());
  downloads.Get   ("/state",                D::DescribeState, Service(s.line), Service(s.db), Cancel());
}

void MapFrames(Router& router, const LibraryServices& s) {
  router.Post("/api/frames", FrameEndpoints::SaveFrame, Service(s.db), Service(s.frames), OptionalBody<FrameBody>(),
              Cancel());
  router.Get("/api/frames/{key}", FrameEndpoints::GetFrame, Service(s.frames), RequiredText("key"));
}

void MapImages(Router& router, const LibraryServices& s) {
  router.Get("/api/images", ImageEndpoints::GetImage, Service(s.images), Service(s.db), OptionalText("u"), Cancel());
  router.Get("/api/image-cache/stats", ImageEndpoints::GetStats, Service(s.images));
}

void MapLibrary(Router& router, const LibraryServices& services) {
  MapDownloads(router, services);
  MapFrames(router, services);
  MapImages(router, services);
}

}  // namespace morvanta::api::library
