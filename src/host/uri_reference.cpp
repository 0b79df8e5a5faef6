/*
 * Splits an address into its components, combines them with those of a base where needed, and
 * writes them back in one normal form. Split already lower-cases the scheme and normalises the
 * authority; Compose removes dot segments and percent-encodes the path, query and fragment.
 * NormalizeUri goes straight from one to the other, while ResolveUri builds a target in between.
 * Malformed input yields an empty optional.
 */
#include "host/uri_reference.h"

#include <charconv>
#include <vector>

namespace morvanta::host {
namespace {

struct UriParts {
  std::optional<std::string> scheme;     // lower-case
  std::optional<std::string> authority;  // normalised: user info as written, host lower-case, port kept unless default
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool IsSchemeText(std::string_view s) {
  if (s.empty() || !IsAlpha(s[0])) return false;
  for (char c : s)
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// No accepted port equals -1, so under an unknown or empty scheme a written port is kept.
int DefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

// Characters a URI may hold as they are: unreserved, reserved and "%" (checked separately).
bool IsUriChar(unsigned char c) {
  if (IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c))) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case ':': case '/': case '?': case '#': case '[': case ']': case '@':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Percent-encodes what a URI may not hold; a "%" that starts a valid escape is kept.
std::string EncodeDisallowed(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Only the "%" is copied here; its two digits follow as ordinary characters. "%41" stays as it
    // is and "%zz" becomes "%25zz", so encoding the result again changes nothing.
    if (c == '%' && i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2])) {
      out.push_back('%');
      continue;
    }
    if (c != '%' && IsUriChar(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Normalises an authority for `scheme`; none when its port or IPv6 brackets are malformed.
std::optional<std::string> NormalAuthority(std::string_view authority, std::string_view scheme) {
  std::string user_info;
  // The last "@" ends the user information, which keeps its "@" so that it can be put straight
  // before the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    user_info = EncodeDisallowed(authority.substr(0, at + 1));
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  // Brackets are handled first because an IPv6 address has colons of its own: in "[::1]:8080" only
  // the colon after "]" starts a port.
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
      has_port = true;
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    has_port = true;
  }
  std::string out = std::move(user_info);
  std::string lowered;
  for (char c : host) lowered.push_back(Lower(c));
  out += EncodeDisallowed(lowered);
  // An empty port, as in "h:", is dropped. The number is written anew, so "0081" becomes "81", and
  // "0080" under http disappears as the default.
  if (has_port && !port.empty()) {
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value < 0 || value > 65535) return std::nullopt;
    if (value != DefaultPort(scheme)) out += ":" + std::to_string(value);
  }
  return out;
}

// Splits a reference into its five components (RFC 3986 appendix B). The scheme is taken only
// when it is a valid scheme name; otherwise the text is a relative reference.
std::optional<UriParts> Split(std::string_view text) {
  UriParts parts;
  std::string_view rest = text;
  // The fragment is cut off first because it may hold a "?", then the query because it may hold
  // ":" or "/". Each later search sees only what is left.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  const auto colon = rest.find(':');
  const auto slash = rest.find('/');
  // A colon after the first slash belongs to the path: "a/b:c" is a relative reference, "a:b/c"
  // has the scheme "a".
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash) &&
      IsSchemeText(rest.substr(0, colon))) {
    std::string scheme;
    for (char c : rest.substr(0, colon)) scheme.push_back(Lower(c));
    parts.scheme = std::move(scheme);
    rest = rest.substr(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find('/');
    const auto authority = rest.substr(0, end);
    // Without a scheme no port counts as the default, so "//h:443/x" keeps its port at this point.
    auto normal = NormalAuthority(authority, parts.scheme.value_or(""));
    if (!normal) return std::nullopt;
    parts.authority = std::move(*normal);
    // After an authority the path is therefore either empty or starts with "/".
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  parts.path = std::string(rest);
  return parts;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view input) {
  std::vector<std::string_view> output;
  bool trailing_slash = false;
  const bool absolute = input.starts_with("/");
  std::size_t pos = absolute ? 1 : 0;
  // Reaching input.size() is allowed so that the empty segment after a final slash is seen too:
  // "/a/" gives "a" and "", which join to "/a/" again.
  while (pos <= input.size()) {
    const auto next = input.find('/', pos);
    const auto segment = input.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    const bool last = next == std::string_view::npos;
    if (segment == ".") {
      trailing_slash = last;
    } else if (segment == "..") {
      // A ".." with nothing left to remove is dropped, so "/../a" becomes "/a".
      if (!output.empty()) output.pop_back();
      trailing_slash = last;
    } else {
      output.push_back(segment);
      trailing_slash = false;
    }
    if (last) break;
    pos = next + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(output[i]);
  }
  // A dot segment at the end names a folder, so the slash is put back: "/a/b/.." becomes "/a/".
  if (trailing_slash && !out.empty() && out.back() != '/') out.push_back('/');
  return out;
}

// Replaces what follows the last slash of the base path: "/a/b" and "c" give "/a/c". Dot segments
// stay in for Compose to remove.
std::string MergePaths(const UriParts& base, std::string_view reference_path) {
  if (base.authority && base.path.empty()) return "/" + std::string(reference_path);
  const auto slash = base.path.rfind('/');
  if (slash == std::string::npos) return std::string(reference_path);
  return base.path.substr(0, slash + 1) + std::string(reference_path);
}

// Needs parts.scheme to be set, which both callers make sure of.
std::string Compose(const UriParts& parts) {
  std::string out = *parts.scheme + ":";
  if (parts.authority) out += "//" + *parts.authority;
  // Dot segments are matched as written, so an escaped "%2e%2e" stays an ordinary segment.
  std::string path = EncodeDisallowed(RemoveDotSegments(parts.path));
  if (parts.authority && path.empty()) path = "/";
  out += path;
  if (parts.query) out += "?" + EncodeDisallowed(*parts.query);
  if (parts.fragment) out += "#" + EncodeDisallowed(*parts.fragment);
  return out;
}

}  // namespace

std::optional<std::string> NormalizeUri(std::string_view address) {
  auto parts = Split(address);
  if (!parts || !parts->scheme) return std::nullopt;
  if (parts->authority && parts->authority->empty() && parts->scheme != "file") return std::nullopt;
  if (!parts->authority && parts->path.empty()) return std::nullopt;
  return Compose(*parts);
}

std::optional<std::string> ResolveUri(std::string_view base_text, std::string_view reference) {
  auto base = Split(base_text);
  if (!base || !base->scheme || !base->authority || base->authority->empty()) return std::nullopt;
  auto ref = Split(reference);
  if (!ref) return std::nullopt;
  UriParts target;
  if (ref->scheme) {
    target = std::move(*ref);
  } else {
    target.scheme = base->scheme;
    if (ref->authority) {
      // A network-path reference takes the base's scheme; its port was normalised without one.
      auto again = Split(*base->scheme + ":" + std::string(reference));
      if (!again || !again->authority) return std::nullopt;
      target = std::move(*again);
    } else {
      target.authority = base->authority;
      // An empty path points at the base document. "" and "#f" keep the base's query, "?q"
      // replaces it, and the base's fragment is not carried over.
      if (ref->path.empty()) {
        target.path = base->path;
        target.query = ref->query ? ref->query : base->query;
      } else {
        target.path = ref->path.starts_with("/") ? ref->path : MergePaths(*base, ref->path);
        target.query = ref->query;
      }
      target.fragment = ref->fragment;
    }
  }
  if (target.authority && target.authority->empty() && target.scheme != "file") return std::nullopt;
  if (!target.authority && target.path.empty()) return std::nullopt;
  return Compose(target);
}

}  // namespace morvanta::host
