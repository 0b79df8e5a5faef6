#pragma once
// The reply of the segment route: the provider's open segment response copied to the player as
// it arrives. The reply owns the response and releases it (closing the provider connection when
// the body was not read to its end) once the copy has ended, however it ended.
#include <memory>
#include <optional>
#include <string>

#include "host/http_message.h"
#include "live/live_upstream.h"

namespace morvanta::live {

class SegmentStreamResult {
 public:
  // 200 with the provider's Content-Type (ContentTypeOf) and "Cache-Control: no-store"; the
  // body is streamed from `response` (opened under the request's cancellation, copied through
  // unchanged), chunked and without Content-Length.
  static host::Reply Reply(std::unique_ptr<IUpstreamResponse> response);
  // The provider's Content-Type when it is a valid media type written in printable ASCII (type
  // "/" subtype, then parameters; no control characters), else "video/mp2t".
  static std::string ContentTypeOf(const std::optional<std::string>& provided);
};

}  // namespace morvanta::live
