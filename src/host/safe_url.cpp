#include "host/safe_url.h"

#include <cctype>
#include <vector>

#include "host/url.h"

namespace morvanta::host {

std::string SafeUrl::ForLog(std::optional<std::string_view> address,
                            std::initializer_list<std::string_view> secrets) {
  if (!address) return "(none)";
  bool blank = true;
  for (char c : *address)
    if (!std::isspace(static_cast<unsigned char>(c))) blank = false;
  if (blank) return "(none)";
  auto url = ParseAbsoluteUrl(*address);
  if (!url) return "(unreadable address)";
  std::vector<std::string_view> pieces;
  std::string_view path = url->path;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto piece = path.substr(0, slash);
    if (!piece.empty()) pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::string out = url->scheme + "://" + url->host;
  if (pieces.empty()) return out + "/";
  std::string last(pieces.back());
  for (auto secret : secrets)
    if (!secret.empty() && (last == secret || PercentDecode(last) == secret)) last = "\xE2\x80\xA6";
  out += pieces.size() == 1 ? "/" : "/\xE2\x80\xA6/";
  out += last;
  return out;
}

std::string SafeUrl::ScrubText(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto sep = text.find("://", i);
    if (sep == std::string_view::npos) break;
    // Walk back over the scheme letters.
    std::size_t start = sep;
    while (start > i && (std::isalnum(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '+' ||
                         text[start - 1] == '-' || text[start - 1] == '.'))
      --start;
    if (start == sep) {
      out.append(text.substr(i, sep + 3 - i));
      i = sep + 3;
      continue;
    }
    std::size_t end = sep + 3;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '\'' &&
           text[end] != '"' && text[end] != '<' && text[end] != '>')
      ++end;
    out.append(text.substr(i, start - i));
    out.append(ForLog(text.substr(start, end - start)));
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace morvanta::host
