#pragma once
// URI references (RFC 3986): resolution against a base address and the normal form in which
// resolved addresses are handed on. The normal form lower-cases scheme and host, leaves out the
// scheme's default port, removes dot segments from the path and percent-encodes every character
// a URI may not hold (as upper-case %XX of its UTF-8 bytes); escapes already present are kept.
#include <optional>
#include <string>
#include <string_view>

namespace morvanta::host {

// `reference` resolved against the absolute address `base` (RFC 3986 section 5.2), in normal
// form. An absolute reference resolves to itself, normalised. None when `base` is not an absolute
// address with an authority, or when either text cannot be read as a URI (a bad port, an
// unclosed IPv6 bracket).
std::optional<std::string> ResolveUri(std::string_view base, std::string_view reference);

// The normal form of an absolute address; none when `address` is not one.
std::optional<std::string> NormalizeUri(std::string_view address);

}  // namespace morvanta::host
