#pragma once
// The route table of the sources and sync API: "/api/xtream", "/api/sync", "/api/m3u",
// "/api/servers" and "/api/sources".
#include "contract/router.h"
#include "data/database.h"
#include "host/background_tasks.h"
#include "host/clock.h"
#include "library/downloads.h"
#include "library/image_cache.h"
#include "library/recordings.h"
#include "providers/m3u_playlist_fetcher.h"
#include "providers/sync_engine.h"
#include "providers/xtream_api.h"
#include "security/subscription_secrets.h"

namespace morvanta::api::sources {

// The process-wide services the handlers of these groups receive; they outlive the router.
struct SourceServices {
  const data::Database& db;
  security::ISubscriptionSecrets& secrets;
  providers::IXtreamApi& xtream;
  providers::ISyncEngine& sync;
  host::IBackgroundTasks& tasks;
  providers::IPlaylistFetcher& playlists;
  host::IClock& clock;
  morvanta::library::IImageCache& images;
  morvanta::library::IRecordings& recordings;
  morvanta::library::IDownloads& downloads;
};

// Maps the five groups, each in its fixed route order.
void MapSourceRoutes(contract::Router& router, const SourceServices& s);

}  // namespace morvanta::api::sources
