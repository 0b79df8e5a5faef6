/*
 * Builds the address of one provider stream by joining its parts in a fixed order. Build checks
 * the kind, strips the server's trailing slashes and sends user name and password through
 * EncodeSegment, so a credential cannot add a path level or start a query. Server address and
 * extension go in unescaped.
 */
#include "providers/stream_url.h"

namespace morvanta::providers {
namespace {

// Bytes from 0x80 up fail all three ranges and the switch, so non-ASCII text is escaped byte by
// byte.
bool IsPathCharacter(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                                    // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=':                                              // sub-delimiters
    case ':': case '@':
      return true;
    default:
      return false;
  }
}

// The high four bits pick the first digit and the low four the second: "/" is 0x2F and becomes
// "%2F".
void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

std::string StreamUrl::EncodeSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  // "." and ".." would be removed or climb a level when the address is resolved.
  if (segment == "." || segment == "..") {
    // IsPathCharacter accepts ".", so the loop below would leave these two segments bare; ".."
    // becomes "%2E%2E".
    for (unsigned char c : segment) AppendEscaped(out, c);
    return out;
  }
  for (unsigned char c : segment) {
    if (IsPathCharacter(c))
      out.push_back(static_cast<char>(c));
    else
      AppendEscaped(out, c);
  }
  return out;
}

std::string StreamUrl::Build(std::string_view server_url, std::string_view username, std::string_view password,
                             std::string_view kind, int64_t stream_id, std::string_view extension) {
  if (kind != "live" && kind != "movie" && kind != "series")
    throw ArgumentError("Unknown stream type: " + std::string(kind), "streamType");
  while (server_url.ends_with('/')) server_url.remove_suffix(1);
  std::string url;
  // 40 covers the fixed parts: five separators, a kind of up to six characters and an id of up to
  // twenty, 31 in all.
  url.reserve(server_url.size() + username.size() + password.size() + extension.size() + 40);
  url.append(server_url);
  url.push_back('/');
  url.append(kind);
  url.push_back('/');
  url.append(EncodeSegment(username));
  url.push_back('/');
  url.append(EncodeSegment(password));
  url.push_back('/');
  url.append(std::to_string(stream_id));
  url.push_back('.');
  url.append(extension);
  return url;
}

}  // namespace morvanta::providers
