/*
 * Decides whether a picture address may be fetched. Text is first parsed into an address, then its
 * shape is tested (scheme, user information, host name), and the full test adds the port and the
 * allow-list. The host tests work on the text alone and look nothing up. They drop one final dot
 * before comparing, so "gstatic.com." and "gstatic.com" get the same answer.
 */
#include "library/image_sources.h"

#include <algorithm>

#include "host/http_message.h"

namespace morvanta::library {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view WithoutFinalDot(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  return host;
}

// A decimal, octal ("0…") or hexadecimal ("0x…") number, as inet_aton reads each part.
bool IsNumber(std::string_view label) {
  // Needed because all_of is true for an empty range, which would make an empty label a number.
  if (label.empty()) return false;
  // A bare "0x" counts as a number too, since no digits are left to fail the test.
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X'))
    return std::all_of(label.begin() + 2, label.end(), IsHexDigit);
  return std::all_of(label.begin(), label.end(), IsDigit);
}

}  // namespace

ImageSourceList ImageSourceList::Default() {
  return {"image.tmdb.org",
          {"themoviedb.org", "media-amazon.com", "ssl-images-amazon.com", "googleusercontent.com", "gstatic.com"}};
}

ImageSources::ImageSources(ImageSourceList list) : list_(std::move(list)) {}

std::optional<host::AbsoluteUrl> ImageSources::Parse(std::string_view text) {
  // Empty text is blank as well, again because all_of holds for no characters.
  const bool blank = std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
  if (blank || text.size() > kMaxAddressLength) return std::nullopt;
  return host::ParseAbsoluteUrl(text);
}

bool ImageSources::IsIpForm(std::string_view host) {
  if (host.starts_with('[')) return true;
  host = WithoutFinalDot(host);
  // Only the last label decides: "127.1" ends in "1" and is an IP form, "1.gstatic.com" ends in
  // "com" and is not.
  const auto dot = host.rfind('.');
  return IsNumber(dot == std::string_view::npos ? host : host.substr(dot + 1));
}

bool ImageSources::IsDnsName(std::string_view host) {
  if (host.empty() || IsIpForm(host)) return false;
  host = WithoutFinalDot(host);
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      // Refuses a leading dot and two dots in a row; the test after the loop does the same for the
      // last label.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool allowed = IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    if (!allowed) return false;
    ++label;
  }
  return label > 0;
}

bool ImageSources::IsStructurallySafe(const host::AbsoluteUrl& address) {
  return (address.scheme == "http" || address.scheme == "https") && address.user_info.empty() &&
         IsDnsName(address.host);
}

bool ImageSources::IsListed(std::string_view host) const {
  host = WithoutFinalDot(host);
  auto matches = [host](std::string_view wanted, bool as_suffix) {
    wanted = WithoutFinalDot(wanted);
    if (wanted.empty()) return false;
    if (host::EqualsIgnoreCase(host, wanted)) return true;
    // The character before the suffix must be a dot. For "gstatic.com" (11 characters),
    // "t0.gstatic.com" has 14, so index 2 is checked and is a dot; in "notgstatic.com" index 2 is
    // "t", so it fails.
    return as_suffix && host.size() > wanted.size() && host[host.size() - wanted.size() - 1] == '.' &&
           host::EqualsIgnoreCase(host.substr(host.size() - wanted.size()), wanted);
  };
  if (matches(list_.exact_host, false)) return true;
  return std::any_of(list_.suffixes.begin(), list_.suffixes.end(),
                     [&](const std::string& suffix) { return matches(suffix, true); });
}

bool ImageSources::IsAllowedSource(const host::AbsoluteUrl& address) const {
  return IsStructurallySafe(address) && address.default_port && IsListed(address.host);
}

}  // namespace morvanta::library
