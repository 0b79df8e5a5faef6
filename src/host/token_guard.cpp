#include "host/token_guard.h"

#include <array>

namespace morvanta::host {
namespace {
constexpr std::array<std::string_view, 8> kExemptPrefixes = {
    "/health",      "/hls",        "/api/streams/live", "/api/streams/variant.m3u8", "/api/streams/segment",
    "/api/images", "/api/frames", "/api/offline"};
}

bool TokenGuard::IsExemptPath(std::string_view path) {
  for (auto prefix : kExemptPrefixes) {
    if (path == prefix) return true;
    if (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/') return true;
  }
  return false;
}

Reply TokenGuard::Handle(const Request& request, const Next& next) const {
  if (EqualsIgnoreCase(request.method, "OPTIONS")) return next(request);
  if ((EqualsIgnoreCase(request.method, "GET") || EqualsIgnoreCase(request.method, "HEAD")) &&
      IsExemptPath(request.path))
    return next(request);
  if (token_.Matches(request.Header("X-RADO-Token").value_or(""))) return next(request);
  return Reply::Text(401, std::string(kRefusal));
}

}  // namespace morvanta::host
