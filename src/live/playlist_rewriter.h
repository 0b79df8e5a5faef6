#pragma once
// Rewriting of a provider's HLS playlist: every address in it is resolved against the address
// the playlist was finally served from and replaced by the local address an address mapper
// gives (in practice a signed proxy URL). Address lines are rewritten, and the first URI="…"
// value of EXT-X-KEY, EXT-X-MAP, EXT-X-MEDIA and EXT-X-I-FRAME-STREAM-INF lines; every other
// line is copied as it stands.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace morvanta::live {

// From an absolute provider address to the text that replaces it; none writes nothing.
using AddressMapper = std::function<std::optional<std::string>(const std::string& address)>;

class PlaylistRewriter {
 public:
  // The longest rewritten text (a short playlist of many addresses grows several times over).
  static constexpr std::size_t kMaxRewrittenBytes = 16u * 1024u * 1024u;

  // The rewritten text: lines separated by one LF (CR LF, CR, NEL, LS, PS and form feed count
  // as line ends), no line end after the last line. Relative addresses are resolved against
  // `base` when it is an absolute address, else handed to the mapper as written. None, as soon as
  // it is known, when the text would be longer than `max_bytes`. Never fails on malformed input;
  // failures of the mapper propagate.
  static std::optional<std::string> Rewrite(std::string_view playlist, std::optional<std::string_view> base,
                                            const AddressMapper& mapper, std::size_t max_bytes = kMaxRewrittenBytes);

  // True when the address without its query ends in ".m3u8" or ".m3u" (any letter case).
  static bool PointsAtPlaylist(std::string_view address);
};

}  // namespace morvanta::live
