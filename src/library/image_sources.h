#pragma once
// Which picture addresses the image cache may fetch: http or https, no user information, a DNS
// host name (never any IP-address form), and for addresses not vouched for by the catalogue a
// host on the artwork allow-list at the scheme's default port.
#include <string>
#include <string_view>
#include <vector>

#include "host/url.h"

namespace morvanta::library {

// The artwork allow-list: one host matched exactly and host suffixes matched on a dot boundary,
// both without regard to case or a final dot.
struct ImageSourceList {
  std::string exact_host;
  std::vector<std::string> suffixes;

  // The well-known artwork hosts: The Movie Database's image server exactly; its own domain, two
  // image domains of Amazon and two static-content domains of Google as suffixes.
  static ImageSourceList Default();
};

class ImageSources {
 public:
  static constexpr std::size_t kMaxAddressLength = 2048;

  explicit ImageSources(ImageSourceList list);

  // The address parsed when it is not blank, at most 2048 characters and absolute; else none.
  static std::optional<host::AbsoluteUrl> Parse(std::string_view text);
  // http or https, no user information, and a DNS host name.
  static bool IsStructurallySafe(const host::AbsoluteUrl& address);
  // Structurally safe, at the scheme's default port, and on the allow-list.
  bool IsAllowedSource(const host::AbsoluteUrl& address) const;
  // True for every form a resolver may read as an IP address: bracketed IPv6, dotted quads and
  // their shorthands (127.1), hexadecimal and octal parts (0x7f.1, 0177.0.0.1), a bare number
  // (2130706433), and any name whose last label is a number.
  static bool IsIpForm(std::string_view host);
  // Letters, digits, "-" and "_" in non-empty labels (a final dot allowed), and not an IP form.
  static bool IsDnsName(std::string_view host);

 private:
  bool IsListed(std::string_view host) const;
  ImageSourceList list_;
};

}  // namespace morvanta::library
