/*
 * Parses absolute addresses, checks host names and converts text to and from percent escapes.
 * ParseAbsoluteUrl trims the text, validates the scheme, then takes off fragment, query and
 * authority in that order and gives up at the first malformed part. Scheme and host are
 * lower-cased, while the other text parts are stored as written, with escapes left undecoded. It
 * does not call IsHostName, whose rules are stricter than its own.
 */
#include "host/url.h"

#include "host/ascii_text.h"

#include <cctype>
#include <charconv>

namespace morvanta::host {
namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

int SchemeDefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  if (scheme == "rtsp") return 554;
  if (scheme == "rtmp") return 1935;
  return -1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A written port wins over the scheme's default; -1 means that neither is known.
int AbsoluteUrl::EffectivePort() const { return port ? *port : SchemeDefaultPort(scheme); }

bool IsHostName(std::string_view host) {
  // A bracketed host needs at least one colon and otherwise only hex digits and dots. This checks
  // the characters, not the number of groups.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string_view inside = host.substr(1, host.size() - 2);
    return inside.find(':') != std::string_view::npos &&
           inside.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
  }
  // One final dot, the root of a fully qualified name, is allowed and not counted in the 253
  // characters. "a.." still fails, as its last label is empty.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (const char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    // isalnum depends on the locale, so bytes from 0x80 up are refused separately.
    const bool allowed = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
    if (!allowed || static_cast<unsigned char>(c) >= 0x80 || ++label > 63) return false;
  }
  return label > 0;
}

std::optional<AbsoluteUrl> ParseAbsoluteUrl(std::string_view text) {
  text = TrimAsciiWhiteSpace(text);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  // Inner spaces and control characters, line breaks among them, refuse the whole address; those
  // around it may already be trimmed off.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == ' ') return std::nullopt;

  AbsoluteUrl url;
  for (char c : scheme) url.scheme.push_back(LowerAscii(c));
  auto rest = text.substr(colon + 1);

  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    // Splitting at the last "@" keeps an unescaped "@" in a password out of the host: "u:p@x@h"
    // has the host "h".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      url.user_info = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    std::string_view port_text;
    // Brackets come before the colon search, which would otherwise cut an IPv6 address in two.
    if (authority.starts_with("[")) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(0, close + 1);
      auto after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        port_text = after.substr(1);
      }
    } else if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
      host = authority.substr(0, pc);
      port_text = authority.substr(pc + 1);
    }
    if (host.empty() && url.scheme != "file") return std::nullopt;
    for (char c : host) {
      if (c == '/' || c == '\\' || c == '%' || c == '@') return std::nullopt;
      url.host.push_back(LowerAscii(c));
    }
    if (!port_text.empty()) {
      int port = 0;
      auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
      if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535)
        return std::nullopt;
      url.port = port;
      url.default_port = port == SchemeDefaultPort(url.scheme);
    }
  } else {
    // Addresses without an authority ("mailto:x", "urn:a:b") are absolute too.
    url.path = std::string(rest);
    if (url.path.empty()) return std::nullopt;
  }
  return url;
}

// Meant for a single component, since it escapes delimiters and "%" too: "a b/c" becomes
// "a%20b%2Fc", and text already encoded would be encoded twice.
std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Decodes in one pass without looking at its own output: "%2541" becomes "%41", not "A".
// Incomplete or malformed escapes are kept as they stand.
std::string PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // Only a literal "+" turns into a space; one written as "%2B" was decoded above and stays a
    // plus.
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace morvanta::host
