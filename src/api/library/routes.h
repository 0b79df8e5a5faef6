#pragma once
// The library route groups: still frames for now.
#include "contract/router.h"
#include "data/database.h"
#include "media/frame_store.h"

namespace morvanta::api::library {

// The process-wide services the library handlers are handed; all outlive the router.
struct LibraryServices {
  data::Database& db;
  media::IFrameStore& frames;
};

void MapLibrary(contract::Router& router, const LibraryServices& services);

}  // namespace morvanta::api::library
