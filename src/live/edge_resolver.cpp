/*
 * Judges one HTTP answer per call: Location turns a redirect status and header into an absolute
 * address, and Serves turns the status plus at most one body byte into a Capability, while errors
 * from the client pass through to the caller.
 */
#include "live/edge_resolver.h"

#include <array>

#include "host/uri_reference.h"

namespace morvanta::live {

HttpEdgeResolver::HttpEdgeResolver(host::HttpClient client) : client_(std::move(client)) {}

std::optional<std::string> HttpEdgeResolver::Location(std::string_view address, std::chrono::milliseconds budget,
                                                      std::stop_token stop) {
  host::HttpRequest request{std::string(address)};
  request.budget = budget;
  // The response is released (its connection closed, the body never read) when it goes.
  const host::HttpResponse response = client_.Send(request, std::move(stop));
  const int status = response.status();
  if (status != 301 && status != 302 && status != 307 && status != 308) return std::nullopt;
  const auto location = response.Header("Location");
  if (!location || location->empty()) return std::nullopt;
  // A relative target such as "/e/1.ts" is completed from `address`; the prefix test is case
  // sensitive and so relies on ResolveUri giving a lower-case scheme.
  auto resolved = host::ResolveUri(address, *location);
  if (!resolved || !(resolved->starts_with("http://") || resolved->starts_with("https://"))) return std::nullopt;
  return resolved;
}

Capability HttpEdgeResolver::Serves(std::string_view address, std::chrono::milliseconds budget, std::stop_token stop) {
  host::HttpRequest request{std::string(address)};
  request.budget = budget;
  request.range = host::ByteRange{0, 0};
  // `stop` is copied here, not moved as in Location, because reading the body needs it again.
  host::HttpResponse response = client_.Send(request, stop);
  const int status = response.status();
  if (status == 401 || status == 403 || status == 410) return Capability::Refused;
  if (status != 200 && status != 206) return Capability::Unknown;
  std::array<char, 1> first{};
  return response.Read(first, stop) == 1 ? Capability::Allowed : Capability::Refused;
}

}  // namespace morvanta::live
