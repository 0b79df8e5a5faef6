#pragma once
// The Host check, first stage of the request pipeline: the server answers only requests addressed
// to the loopback names, so that a web page whose own name was made to resolve to 127.0.0.1
// cannot read from it as if it were the page's own site.
#include <optional>
#include <string_view>

#include "host/pipeline.h"

namespace morvanta::host {

// True when `host` (the Host header's value; none when the request has no Host header, as an
// HTTP/1.0 request may) is "127.0.0.1", "localhost" or "[::1]", in any letter case, with an
// optional final dot on the name and an optional ":port".
bool IsLoopbackHost(std::optional<std::string_view> host);

// Answers 403 with an empty body to a request addressed to any other host.
class HostCheckStage final : public IPipelineStage {
 public:
  Reply Handle(const Request& request, const Next& next) const override;
  static bool Admits(const Request& request);
};

}  // namespace morvanta::host
