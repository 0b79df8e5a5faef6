#pragma once
// The route tables of "/api/profiles", "/api/history", "/api/settings" and "/api/ratings".
#include "api/profiles/pin_attempts.h"
#include "api/profiles/profile_changes.h"
#include "contract/router.h"
#include "data/database.h"
#include "host/clock.h"
#include "library/download_paths.h"
#include "library/recording_paths.h"
#include "live/edge_memory.h"
#include "live/live_hls_memory.h"
#include "live/track_language_memory.h"
#include "media/frame_store.h"

namespace morvanta::api::profiles {

// The process-wide services these handlers are handed; all outlive the router.
struct ProfileServices {
  const data::Database& db;
  host::IClock& clock;
  media::IFrameStore& frames;
  PinAttempts& attempts;
  ProfileChanges& changes;
  morvanta::library::DownloadPaths& downloads;
  morvanta::library::RecordingPaths& recordings;
  live::LiveHlsMemory& live_hls;
  live::IEdgeMemory& edges;
  live::ITrackLanguageMemory& languages;
};

// Maps the four groups, each in its fixed route order.
void MapProfileRoutes(contract::Router& router, const ProfileServices& s);

}  // namespace morvanta::api::profiles
