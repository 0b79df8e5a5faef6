#pragma once
// The cross-origin rule that admits the front end, as the first pipeline stage.
#include <string_view>

#include "host/pipeline.h"

namespace morvanta::host {

// "file://", "null" and the development origin on port 5174 always; in development mode any
// origin whose host is 127.0.0.1, localhost or [::1].
bool IsAllowedOrigin(std::string_view origin, bool development);

// Answers preflight requests (OPTIONS with an Origin and Access-Control-Request-Method) with 204,
// adding the allow headers only for admitted origins; on other requests from an admitted origin
// adds the allow-origin header to the reply.
class CrossOriginStage final : public IPipelineStage {
 public:
  explicit CrossOriginStage(bool development) : development_(development) {}
  Reply Handle(const Request& request, const Next& next) const override;

 private:
  bool development_;
};

}  // namespace morvanta::host
