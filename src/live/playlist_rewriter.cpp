#include "live/playlist_rewriter.h"

#include <vector>

#include "contract/unicode_text.h"
#include "host/http_message.h"
#include "host/uri_reference.h"

namespace morvanta::live {
namespace {

using contract::UnicodeText;

// Every recognised line end replaced by LF. The text is UTF-8, so NEL, LS and PS arrive as
// their multi-byte forms, which no other character's bytes can imitate.
std::string UnifyLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\f') {
      out.push_back('\n');
    } else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\x85') {
      out.push_back('\n');
      ++i;
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out.push_back('\n');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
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

std::string PlaylistRewriter::Rewrite(std::string_view playlist, std::optional<std::string_view> base,
                                      const AddressMapper& mapper) {
  const std::string text = UnifyLineEnds(playlist);
  std::vector<std::string_view> pieces;
  std::string_view rest = text;
  while (true) {
    const auto lf = rest.find('\n');
    if (lf == std::string_view::npos) {
      pieces.push_back(rest);
      break;
    }
    pieces.push_back(rest.substr(0, lf));
    rest.remove_prefix(lf + 1);
  }
  if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();

  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out.push_back('\n');
    const std::string_view piece = pieces[i];
    const std::string_view t = UnicodeText::TrimWhiteSpace(piece);
    if (!t.empty() && t.front() != '#') {
      if (auto mapped = mapper(Resolve(t, base))) out.append(*mapped);
      continue;
    }
    constexpr std::string_view kUri = "URI=\"";
    const auto uri = t.find(kUri);
    if (t.size() < 10 || !CarriesAddressAttribute(t) || uri == std::string_view::npos) {
      out.append(piece);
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
  }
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
