#include "live/playlist_rewriter.h"

#include <algorithm>
#include <utility>

#include "contract/unicode_text.h"
#include "host/http_message.h"
#include "host/uri_reference.h"

namespace morvanta::live {
namespace {

using contract::UnicodeText;

// Where the line starting at `from` ends, and where the next one starts (both text.size() for the
// last line). Every recognised line end counts: LF, CR LF, CR, form feed, NEL, LS and PS. The text
// is UTF-8, so NEL, LS and PS arrive as their multi-byte forms, which no other character's bytes
// can imitate.
std::pair<std::size_t, std::size_t> LineAt(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\f') return {i, i + 1};
    if (c == '\r') return {i, i + 1 < text.size() && text[i + 1] == '\n' ? i + 2 : i + 1};
    if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\x85') return {i, i + 2};
    if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9'))
      return {i, i + 3};
  }
  return {text.size(), text.size()};
}

std::string Resolve(std::string_view reference, std::optional<std::string_view> base) {
  if (!base) return std::string(reference);
  auto resolved = host::ResolveUri(*base, reference);
  return resolved ? std::move(*resolved) : std::string(reference);
}

// Tags whose first URI attribute names an address. EXT-X-KEY is matched as a prefix; the others
// must be followed by ":" so that EXT-X-MEDIA-SEQUENCE is not taken for EXT-X-MEDIA.
bool CarriesAddressAttribute(std::string_view line) {
  if (line.starts_with("#EXT-X-KEY")) return true;
  for (std::string_view tag : {"#EXT-X-MAP:", "#EXT-X-MEDIA:", "#EXT-X-I-FRAME-STREAM-INF:"})
    if (line.starts_with(tag)) return true;
  return false;
}

}  // namespace

std::optional<std::string> PlaylistRewriter::Rewrite(std::string_view playlist, std::optional<std::string_view> base,
                                                     const AddressMapper& mapper, std::size_t max_bytes) {
  // The lines are read straight from the playlist and written once, into the result.
  std::string out;
  out.reserve(std::min(max_bytes, playlist.size() + playlist.size() / 2));
  for (std::size_t from = 0, index = 0;; ++index) {
    if (out.size() > max_bytes) return std::nullopt;
    const auto [end, next] = LineAt(playlist, from);
    const std::string_view piece = playlist.substr(from, end - from);
    from = next;
    if (end == playlist.size() && piece.empty()) break;  // no line after the last line end
    if (index > 0) out.push_back('\n');
    const std::string_view t = UnicodeText::TrimWhiteSpace(piece);
    if (!t.empty() && t.front() != '#') {
      if (auto mapped = mapper(Resolve(t, base))) out.append(*mapped);
      if (end == playlist.size()) break;
      continue;
    }
    constexpr std::string_view kUri = "URI=\"";
    const auto uri = t.find(kUri);
    if (t.size() < 10 || !CarriesAddressAttribute(t) || uri == std::string_view::npos) {
      out.append(piece);
      if (end == playlist.size()) break;
      continue;
    }
    const std::size_t value_start = uri + kUri.size();
    const auto close = t.find('"', value_start);
    const std::string_view value =
        t.substr(value_start, close == std::string_view::npos ? std::string_view::npos : close - value_start);
    out.append(t.substr(0, value_start));
    if (auto mapped = mapper(Resolve(value, base))) out.append(*mapped);
    out.push_back('"');
    if (close != std::string_view::npos) out.append(t.substr(close + 1));
    if (end == playlist.size()) break;
  }
  if (out.size() > max_bytes) return std::nullopt;
  return out;
}

bool PlaylistRewriter::PointsAtPlaylist(std::string_view address) {
  address = address.substr(0, address.find('?'));
  auto ends_with = [&](std::string_view suffix) {
    return address.size() >= suffix.size() &&
           host::EqualsIgnoreCase(address.substr(address.size() - suffix.size()), suffix);
  };
  return ends_with(".m3u8") || ends_with(".m3u");
}

}  // namespace morvanta::live
