#include "host/token_guard.h"

#include <array>
#include <charconv>
#include <cstdint>

namespace morvanta::host {
namespace {
constexpr std::array<std::string_view, 7> kExemptPrefixes = {
    "/health",     "/hls",        "/api/streams/variant.m3u8", "/api/streams/segment",
    "/api/images", "/api/frames", "/api/offline"};
constexpr std::string_view kLiveEntryPrefix = "/api/streams/live";

// A path segment that is a 64-bit whole number (an optional sign, then digits).
bool IsWholeNumber(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return false;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// "/{serverId}/{streamId}.m3u8" after the live prefix: the entry playlist of a signed channel.
bool IsLiveEntry(std::string_view rest) {
  constexpr std::string_view kSuffix = ".m3u8";
  if (!rest.starts_with('/') || !rest.ends_with(kSuffix)) return false;
  rest.remove_prefix(1);
  rest.remove_suffix(kSuffix.size());
  const auto slash = rest.find('/');
  return slash != std::string_view::npos && IsWholeNumber(rest.substr(0, slash)) &&
         IsWholeNumber(rest.substr(slash + 1));
}
}  // namespace

bool TokenGuard::IsExemptPath(std::string_view path) {
  // Under the live prefix only the entry playlist passes: the other live routes (the rewind
  // report, the warm-up) name sessions or change state.
  if (path == kLiveEntryPrefix) return true;
  if (path.starts_with(kLiveEntryPrefix)) return IsLiveEntry(path.substr(kLiveEntryPrefix.size()));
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
