#pragma once
// The channel-picture routes on "/api/live/previews": which pictures of some channels are still
// worth showing, queueing channels for the picture walk, and stopping the walk.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "contract/catalogue_records.h"
#include "host/http_message.h"
#include "live/live_previews.h"

namespace morvanta::api::playback {

class LivePreviewEndpoints {
 public:
  // GET "?server_id=&stream_ids=": {"previews": {id: {"frame_key","captured_at"}}, "working"}.
  static host::Reply Known(live::ILivePreviews& previews, std::int64_t server_id,
                           std::optional<std::string> stream_ids, std::stop_token stop);
  // POST {"server_id","stream_ids"}: {"queued","working"}; 400 "preview.no_channels_named" without
  // channels.
  static host::Reply Ask(live::ILivePreviews& previews, std::optional<contract::PreviewRequest> body,
                         std::stop_token stop);
  // DELETE: stops the walk; {"working":false}.
  static host::Reply Halt(live::ILivePreviews& previews);

  // The distinct channel ids a "stream_ids" text names: pieces between commas, trimmed, of decimal
  // digits only and within 64 bits, in order of first appearance; others skipped.
  static std::vector<std::int64_t> ChannelsIn(const std::optional<std::string>& text);
};

}  // namespace morvanta::api::playback
