#pragma once
// The library route groups: downloads and offline files, still frames and the image proxy.
#include "contract/router.h"
#include "data/database.h"
#include "host/app_paths.h"
#include "library/downloads.h"
#include "library/image_cache.h"
#include "live/provider_line.h"
#include "live/remux_sessions.h"
#include "live/stream_token_signer.h"
#include "media/frame_store.h"
#include "media/media_inspector.h"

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
};

void MapDownloads(contract::Router& router, const LibraryServices& services);
void MapFrames(contract::Router& router, const LibraryServices& services);
void MapImages(contract::Router& router, const LibraryServices& services);

// Every library group, in the start-up's order.
void MapLibrary(contract::Router& router, const LibraryServices& services);

}  // namespace morvanta::api::library
