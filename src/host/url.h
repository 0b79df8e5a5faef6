#pragma once
// Absolute addresses: parsing into parts, and percent-encoding of URI data (RFC 3986).
#include <optional>
#include <string>
#include <string_view>

namespace morvanta::host {

struct AbsoluteUrl {
  std::string scheme;     // lower-case
  std::string user_info;  // as written, without "@"
  std::string host;       // lower-case; an IPv6 host keeps its brackets
  std::optional<int> port;  // as written; none when absent
  bool default_port = true;  // no port, or the scheme's own default port
  std::string path;       // as written; "/" when a hierarchical address has none
  std::string query;      // without "?"
  std::string fragment;   // without "#"

  // The port in effect: the written one, else the scheme's default (80, 443, 21, ...), else -1.
  int EffectivePort() const;
};

// Parses `text` as an absolute address "scheme:[//authority]path[?query][#fragment]".
// Leading and trailing blanks are ignored. None when it is not one.
std::optional<AbsoluteUrl> ParseAbsoluteUrl(std::string_view text);

// True for a host that can be asked: a name of ASCII letters, digits, "-" and "_" in labels of at
// most 63 characters parted by "." (at most 253 characters in all), or an IPv6 address in
// brackets. Quotes, non-ASCII letters, symbols and overlong names are not hosts.
bool IsHostName(std::string_view host);

// Percent-encodes every byte outside the unreserved characters (A-Z a-z 0-9 - _ . ~) as
// upper-case %XX of its UTF-8 bytes.
std::string PercentEncode(std::string_view text);

// Decodes %XX escapes; other bytes are kept. A "%" not followed by two hex digits is kept.
// When `plus_is_space`, "+" becomes a blank (form and query encoding).
std::string PercentDecode(std::string_view text, bool plus_is_space = false);

}  // namespace morvanta::host
