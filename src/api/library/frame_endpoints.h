#pragma once
// "/api/frames": resume pictures the front end uploads for items in a profile's watch history,
// and every stored still served by its key. A GET needs no token; keys are checked before any
// file is looked at.
#include <optional>
#include <stop_token>
#include <string>

#include "contract/catalogue_records.h"
#include "data/database.h"
#include "host/http_message.h"
#include "media/frame_store.h"

namespace morvanta::api::library {

class FrameEndpoints {
 public:
  // POST /api/frames: stores the picture and names it on the profile's history row of the item;
  // {} when the item has no history row (nothing stored).
  static host::Reply SaveFrame(const data::Database& db, media::IFrameStore& frames,
                               std::optional<contract::FrameBody> body, std::stop_token stop);
  // GET /api/frames/{key}: the JPEG, cached for ever (a key always names the same picture).
  static host::Reply GetFrame(media::IFrameStore& frames, std::string key);

  // The refusal key of a picture that did not decode.
  static std::string MessageFor(media::FrameOutcome outcome);
};

}  // namespace morvanta::api::library
