/*
 * Reduces addresses to a short form fit for logs, either one address alone or each one found
 * inside longer text. Both public methods go through ForLogWith, so an address looks the same in
 * either case. It parses the address, keeps scheme, host and last path segment, and replaces that
 * segment when it matches a secret.
 */
#include "host/safe_url.h"

#include <cctype>
#include <vector>

#include "host/url.h"

namespace morvanta::host {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// True for code points with the Unicode White_Space property.
bool IsUnicodeSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// True when `text` holds nothing but white space (ASCII or Unicode).
bool IsBlank(std::string_view text) {
  // Decodes UTF-8 by hand, one code point per round. The bytes C2 A0 give (0x02 << 6) | 0x20 =
  // 0xA0, a no-break space. Empty text never enters the loop and counts as blank.
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    char32_t c;
    std::size_t length;
    if (lead < 0x80) {
      c = lead;
      length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      c = lead & 0x1F;
      length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      c = lead & 0x0F;
      length = 3;
    } else {
      return false;  // four-byte and ill-formed sequences are no white space
    }
    // A sequence cut off by the end of the text is not white space, and the check keeps the loop
    // below inside the text.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3F);
    }
    if (!IsUnicodeSpace(c)) return false;
    i += length;
  }
  return true;
}

std::string ForLogWith(std::optional<std::string_view> address, std::initializer_list<std::string_view> secrets) {
  if (!address || IsBlank(*address)) return "(none)";
  auto url = ParseAbsoluteUrl(*address);
  if (!url) return "(unreadable address)";
  std::string_view path = url->path;
  std::string_view last;
  std::size_t pieces = 0;
  // Empty pieces are skipped, so doubled and trailing slashes do not count: "/a//b/" has two
  // pieces and the last is "b".
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto piece = path.substr(0, slash);
    if (!piece.empty()) {
      last = piece;
      ++pieces;
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::string out = url->scheme + "://" + url->host;
  if (pieces == 0) return out + "/";
  bool secret = false;
  if (secrets.size() != 0) {
    // Compared in both forms because a password such as "p@ss" may stand in the path as "p%40ss".
    const std::string decoded = PercentDecode(last);
    for (auto candidate : secrets)
      if (!candidate.empty() && (last == candidate || decoded == candidate)) secret = true;
  }
  // The ellipsis tells the reader that segments were left out: "/a" stays "/a", while "/a/b/c"
  // becomes "/…/c".
  out += pieces == 1 ? "/" : "/" + std::string(kEllipsis) + "/";
  out += secret ? kEllipsis : last;
  return out;
}

}  // namespace

std::string SafeUrl::ForLog(std::optional<std::string_view> address, std::initializer_list<std::string_view> secrets) {
  return ForLogWith(address, secrets);
}

std::string SafeUrl::ScrubText(std::string_view text, std::initializer_list<std::string_view> secrets) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto sep = text.find("://", i);
    if (sep == std::string_view::npos) break;
    // Walk back over the scheme's characters.
    std::size_t start = sep;
    // Stops at i, so characters already written out are not taken into a second address.
    while (start > i && (std::isalnum(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '+' ||
                         text[start - 1] == '-' || text[start - 1] == '.'))
      --start;
    // A scheme begins with a letter.
    while (start < sep && !std::isalpha(static_cast<unsigned char>(text[start]))) ++start;
    // No scheme stands before this "://"; it is copied as plain text, and moving past it keeps the
    // loop advancing.
    if (start == sep) {
      out.append(text.substr(i, sep + 3 - i));
      i = sep + 3;
      continue;
    }
    std::size_t end = sep + 3;
    // White space, quotes and angle brackets end an address. Other punctuation, such as a comma
    // right after it, is taken as part of it.
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '\'' &&
           text[end] != '"' && text[end] != '<' && text[end] != '>')
      ++end;
    out.append(text.substr(i, start - i));
    out.append(ForLogWith(text.substr(start, end - start), secrets));
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace morvanta::host
