#include "api/library/routes.h"

#include "api/library/frame_endpoints.h"
#include "contract/catalogue_records.h"

namespace morvanta::api::library {
namespace {

using namespace morvanta::contract;  // the readers of the route tables

void MapFrames(Router& router, const LibraryServices& s) {
  router.Post("/api/frames", FrameEndpoints::SaveFrame, Service(s.db), Service(s.frames), OptionalBody<FrameBody>(),
              Cancel());
  router.Get("/api/frames/{key}", FrameEndpoints::GetFrame, Service(s.frames), RequiredText("key"));
}

}  // namespace

void MapLibrary(Router& router, const LibraryServices& services) { MapFrames(router, services); }

}  // namespace morvanta::api::library
