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

bool TokenGuard::Admits(const Request& request) const {
  if (EqualsIgnoreCase(request.method, "OPTIONS")) return true;
  if ((EqualsIgnoreCase(request.method, "GET") || EqualsIgnoreCase(request.method, "HEAD")) &&
      IsExemptPath(request.path))
    return true;
  return token_.Matches(request.Header("X-RADO-Token").value_or(""));
}

Reply TokenGuard::Handle(const Request& request, const Next& next) const {
  return Admits(request) ? next(request) : Reply::Text(401, std::string(kRefusal));
}

}  // namespace morvanta::host
