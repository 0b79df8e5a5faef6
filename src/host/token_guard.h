#pragma once
// The API-token guard: every request but OPTIONS and GET/HEAD of a few media and health paths
// must carry the header "X-RADO-Token" with the local API token.
#include <string_view>

#include "host/api_token.h"
#include "host/pipeline.h"

namespace morvanta::host {

class TokenGuard final : public IPipelineStage {
 public:
  explicit TokenGuard(const ApiToken& token) : token_(token) {}
  Reply Handle(const Request& request, const Next& next) const override;
  // True when the guard lets `request` pass (it reads the method, path and headers only).
  bool Admits(const Request& request) const;

  // True when `path` equals an exempt prefix or continues it with "/" (case-sensitive); under
  // "/api/streams/live/" only a live entry playlist ("/{long}/{long}.m3u8") is exempt.
  static bool IsExemptPath(std::string_view path);
  static constexpr std::string_view kRefusal = "Missing or invalid application token";

 private:
  const ApiToken& token_;
};

}  // namespace morvanta::host
