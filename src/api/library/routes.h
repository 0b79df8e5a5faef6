#pragma once
// The library route groups: downloads and offline files, recordings and their schedules, still
// frames and the image proxy.
#include "contract/router.h"
#include "data/database.h"
#include "host/app_paths.h"
#include "host/clock.h"
#include "library/downloads.h"
#include "library/image_cache.h"
#include "library/recordings.h"
#include "live/provider_line.h"
#include "live/remux_sessions.h"
#include "live/stream_token_signer.h"
#include "live/track_discovery.h"
#include "media/frame_store.h"
#include "media/media_inspector.h"
#include "security/subscription_secrets.h"

namespace morvanta::api::library {

// The process-wide services the library handlers are handed; all outlive the router.
struct LibraryServices {
  data::Database& db;
  media::IFrameStore& frames;
  morvanta::library::IDownloads& downloads;
  live::IProviderLine& line;
  live::IStreamTokenSigner& signer;
  media::IMediaInspector& inspector;
  live::IRemuxSessions& sessions;
  const host::ListenPort& listening;
  morvanta::library::IImageCache& images;
  morvanta::library::IRecordings& recordings;
  security::ISubscriptionSecrets& secrets;
  live::ITrackDiscovery& tracks;
  const host::IClock& clock;
};

void MapDownloads(contract::Router& router, const LibraryServices& services);
void MapRecordings(contract::Router& router, const LibraryServices& services);
void MapRecordingSchedules(contract::Router& router, const LibraryServices& services);
void MapFrames(contract::Router& router, const LibraryServices& services);
void MapImages(contract::Router& router, const LibraryServices& services);

// Every library group, in the start-up's order.
void MapLibrary(contract::Router& router, const LibraryServices& services);

}  // namespace morvanta::api::library
