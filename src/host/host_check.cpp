/*
 * Reduces the Host header to a bare name and compares it with the loopback names; on a mismatch
 * the stage answers 403 without calling `next`.
 */
#include "host/host_check.h"

#include <algorithm>
#include <array>

namespace morvanta::host {

bool IsLoopbackHost(std::optional<std::string_view> host) {
  if (!host) return true;
  std::string_view name = *host;
  // The port: everything after the last colon that is not inside an IPv6 literal.
  const auto colon = name.rfind(':');
  // In "[::1]" a bracket follows the last colon, so nothing is cut; "[::1]:8080" loses ":8080".
  if (colon != std::string_view::npos && name.find(']', colon) == std::string_view::npos) {
    const std::string_view port = name.substr(colon + 1);
    // An empty port passes, as in "localhost:"; the number's range is not checked.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    name = name.substr(0, colon);
  }
  // Done after the port is cut, so "localhost.:80" matches too; a second dot would remain and
  // fail.
  if (name.ends_with('.')) name.remove_suffix(1);
  constexpr std::array<std::string_view, 3> kNames = {"127.0.0.1", "localhost", "[::1]"};
  return std::any_of(kNames.begin(), kNames.end(), [&](std::string_view known) { return EqualsIgnoreCase(name, known); });
}

bool HostCheckStage::Admits(const Request& request) {
  const auto host = request.Header("Host");
  return IsLoopbackHost(host ? std::optional<std::string_view>(*host) : std::nullopt);
}

Reply HostCheckStage::Handle(const Request& request, const Next& next) const {
  return Admits(request) ? next(request) : Reply::Status(403);
}

}  // namespace morvanta::host
