#pragma once
// The catalogue route groups: "/api/channels", "/api/movies", "/api/series", "/api/epg" and
// "/api/search", each registered in its fixed order.
#include "contract/router.h"
#include "data/database.h"
#include "host/background_tasks.h"
#include "host/app_paths.h"
#include "host/clock.h"
#include "live/remux_sessions.h"
#include "providers/epg_importer.h"
#include "providers/tmdb_ratings.h"
#include "providers/xtream_api.h"
#include "providers/xtream_epg.h"
#include "security/subscription_secrets.h"

namespace morvanta::api::catalogue {

// The process-wide services the catalogue handlers are handed; all outlive the router.
struct CatalogueServices {
  data::Database& db;
  host::IClock& clock;
  security::ISubscriptionSecrets& secrets;
  providers::IXtreamApi& xtream;
  providers::ITmdbRatings& ratings;
  providers::EpgImporter& importer;
  providers::IXtreamEpg& xtream_epg;
  host::IBackgroundTasks& tasks;
  live::IRemuxSessions& sessions;
  const host::ListenPort& listening;
};

void MapCatalogue(contract::Router& router, const CatalogueServices& services);

}  // namespace morvanta::api::catalogue
