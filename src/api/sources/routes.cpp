/*
 * Connects the five URL groups of the sources API to static handler functions. Each entry gives a
 * path, the handler and one reader per handler parameter, in the order the handler declares them,
 * so a changed signature needs its route changed as well. The readers take values out of the
 * request, Service hands on one of the references held in SourceServices, and Cancel fills the
 * handler's stop token.
 */
#include "api/sources/routes.h"

#include "api/sources/m3u_endpoints.h"
#include "api/sources/servers_endpoints.h"
#include "api/sources/source_endpoints.h"
#include "api/sources/sync_endpoints.h"
#include "api/sources/xtream_endpoints.h"

namespace morvanta::api::sources {

using namespace contract;  // the readers of a route table

void MapSourceRoutes(Router& router, const SourceServices& s) {
  auto xtream = router.Group("/api/xtream");
  xtream.Post("/connect",                     XtreamEndpoints::Connect, RequiredBody<ConnectBody>(), Service(s.secrets), Service(s.db), Service(s.xtream), Cancel()).WaitsOnProvider();
  xtream.Get ("/categories/{contentType}",    XtreamEndpoints::GetCategories, RequiredText("contentType"), RequiredLong("server_id"), OptionalBool("safe_mode"), Service(s.secrets), Service(s.db), Service(s.xtream), Cancel()).WaitsOnProvider();
  xtream.Get ("/streams/{contentType}",       XtreamEndpoints::GetStreams, RequiredText("contentType"), RequiredLong("server_id"), OptionalText("category_id"), Service(s.db), Service(s.sync), Cancel());
  // The name in front of ":long" is the one the reader looks up, so "seriesId" has to be spelled
  // alike in the path and in RequiredLong.
  xtream.Get ("/series/{seriesId:long}/info", XtreamEndpoints::GetSeriesInfo, RequiredLong("seriesId"), RequiredLong("server_id"), Service(s.secrets), Service(s.db), Service(s.xtream), Cancel()).WaitsOnProvider();
  xtream.Post("/sync",                        XtreamEndpoints::StartSync, RequiredLong("server_id"), Service(s.db), Service(s.sync), Service(s.tasks), Cancel());
  xtream.Get ("/sync-progress",               XtreamEndpoints::GetSyncProgress, RequiredLong("server_id"), Service(s.db), Cancel());

  auto sync = router.Group("/api/sync");
  // No Cancel here: TriggerSync takes no stop token, since its job gets one from the task runner.
  sync.Post("/trigger", SyncEndpoints::TriggerSync, Service(s.sync), Service(s.tasks));
  sync.Get ("/status",  SyncEndpoints::SyncStatus, OptionalLong("server_id"), Service(s.db), Cancel());

  auto m3u = router.Group("/api/m3u");
  m3u.Post("/import-url",  M3uEndpoints::ImportFromUrl, RequiredBody<M3uUrlBody>(), Service(s.db), Service(s.playlists), Service(s.clock), Service(s.secrets), Cancel()).WaitsOnProvider();
  // The playlist text arrives with the request, so this handler gets no fetcher; in exchange the
  // route sets its own body limit.
  m3u.Post("/import-file", M3uEndpoints::ImportFromFile, OptionalFile("file"), Service(s.db), Service(s.clock), Service(s.secrets), Cancel())
     .MaxBodyBytes(kUploadMaxBodyBytes);

  auto servers = router.Group("/api/servers");
  servers.Get   ("/",                      ServersEndpoints::List, Service(s.db), Cancel());
  servers.Get   ("/{serverId:long}/shape", ServersEndpoints::Shape, RequiredLong("serverId"), Service(s.db), Cancel());
  servers.Patch ("/{serverId:long}",       ServersEndpoints::Rename, RequiredLong("serverId"), RequiredBody<ServerPatch>(), Service(s.db), Cancel());
  servers.Delete("/{serverId:long}",       ServersEndpoints::Deactivate, RequiredLong("serverId"), Service(s.db), Cancel());

  auto sources = router.Group("/api/sources");
  // OptionalBody lets a request without a body reach the handler, which then answers 422
  // "playlist.address_required" itself; connect below relies on the same.
  sources.Post("/detect",  SourceEndpoints::Detect, OptionalBody<SourceDetectBody>(), Service(s.xtream), Cancel()).WaitsOnProvider();
  sources.Post("/connect", SourceEndpoints::Connect, OptionalBody<SourceDetectBody>(), Service(s.db), Service(s.xtream), Service(s.playlists), Service(s.clock), Service(s.secrets), Cancel()).WaitsOnProvider();
  sources.Post("/reset",   SourceEndpoints::Reset, Service(s.db), Service(s.images), Service(s.recordings), Service(s.downloads), Cancel());
}

}  // namespace morvanta::api::sources
