/*
 * Decides which origins may read replies and adds the headers that tell the browser so; a
 * preflight is answered here, while other requests run through the rest of the pipeline first.
 */
#include "host/cross_origin.h"

#include "host/url.h"

namespace morvanta::host {

bool IsAllowedOrigin(std::string_view origin, bool development) {
  if (origin == "file://" || origin == "null" || origin == "http://localhost:5174" ||
      origin == "http://127.0.0.1:5174")
    return true;
  if (!development) return false;
  auto url = ParseAbsoluteUrl(origin);
  if (!url) return false;
  return url->host == "127.0.0.1" || url->host == "localhost" || url->host == "[::1]";
}

Reply CrossOriginStage::Handle(const Request& request, const Next& next) const {
  const auto origin = request.Header("Origin");
  const bool admitted = origin && IsAllowedOrigin(*origin, development_);
  if (EqualsIgnoreCase(request.method, "OPTIONS") && origin && request.Header("Access-Control-Request-Method")) {
    Reply reply = Reply::Status(204);
    if (admitted) {
      reply.headers.emplace_back("Access-Control-Allow-Origin", *origin);
      reply.headers.emplace_back("Access-Control-Allow-Methods", "GET,POST,PUT,PATCH,DELETE,OPTIONS");
      reply.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type,X-RADO-Token");
      reply.headers.emplace_back("Vary", "Origin");
    }
    // A refused preflight ends here too; without the allow headers the browser does not send the
    // actual request.
    return reply;
  }
  Reply reply = next(request);
  if (admitted) {
    reply.headers.emplace_back("Access-Control-Allow-Origin", *origin);
    reply.headers.emplace_back("Vary", "Origin");
  }
  return reply;
}

}  // namespace morvanta::host
