#pragma once
// The live HLS proxy: turns each provider exchange into an outcome the live routes answer
// directly — a rewritten playlist, an open segment, or a 502 with a message key — and answers
// whether an address serves an HLS playlist at all. Stateless.
//
// Every provider-side failure gives one outcome and exactly one "[live] " line (addresses in log
// form, never a query). A cancellation the caller asked for, a failure inside the mapper and any
// unexpected error propagate: no outcome and no line.
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "live/live_upstream.h"
#include "live/playlist_rewriter.h"

namespace morvanta::live {

struct PlaylistOutcome {
  int status = 200;                   // 200, else 502
  std::optional<std::string> detail;  // none on success, else the message key
  std::optional<std::string> body;    // the rewritten playlist on success
  bool operator==(const PlaylistOutcome&) const = default;
};

struct SegmentOutcome {
  int status = 200;                   // 200, else 502
  std::optional<std::string> detail;  // none on success, else the message key
  // On success the provider's open response, unread; the caller owns it.
  std::unique_ptr<IUpstreamResponse> response;
};

// Yes and No are what a 200 answer showed; Refused is a status other than 200 (not HLS for this
// request, but it says nothing lasting: a provider refuses briefly while a line is held, on 429
// or a 5xx); Unknown is a provider that could not be asked.
enum class HlsAnswer { Yes = 0, No = 1, Unknown = 2, Refused = 3 };

class LiveProxy {
 public:
  static constexpr std::string_view kChannelUnreachable = "live.channel_unreachable";
  static constexpr std::string_view kChannelNotBroadcasting = "live.channel_not_broadcasting";
  static constexpr std::string_view kAddressUnexpected = "live.address_unexpected";
  static constexpr std::string_view kStreamCut = "live.stream_cut";

  static constexpr std::chrono::seconds kPlaylistBudget{15};
  static constexpr std::chrono::seconds kQuestionBudget{15};
  static constexpr std::chrono::seconds kSegmentBudget{30};
  // A playlist body longer than this is not a playlist.
  static constexpr std::size_t kMaxPlaylistBytes = 8u * 1024u * 1024u;

  // Loads the playlist at `address` (15 s budget) and rewrites it against the address it was
  // finally served from. 502 "live.channel_unreachable" when the request or the body failed in
  // transport, "live.channel_not_broadcasting" for a status other than 200,
  // "live.address_unexpected" when the body lacks "#EXTM3U" or runs past 8 MiB.
  static PlaylistOutcome LoadPlaylist(ILiveUpstream& upstream, std::string_view address, const AddressMapper& mapper,
                                      std::stop_token stop);
  // Yes when `address` answers 200 with a body containing "#EXTM3U" (within 8 MiB); No for
  // another body with 200; Refused for another status; Unknown when the provider could not be
  // asked (15 s budget).
  static HlsAnswer AnswersPlaylist(ILiveUpstream& upstream, std::string_view address, std::stop_token stop);
  // Opens the segment at `address` (30 s budget until the headers). 200 with the unread response,
  // else 502 "live.stream_cut" (the response released before returning).
  static SegmentOutcome OpenSegment(ILiveUpstream& upstream, std::string_view address, std::stop_token stop);

  // A short quoted excerpt of `text` for diagnostics: markup tags and runs of white space become
  // one blank, cut after 300 characters (never inside a character) with "…".
  static std::string Preview(std::string_view text);
  // True for a failure of the exchange itself (host::HttpError, an input/output failure) and for
  // a cancellation while `stop` was not requested (a budget ran out).
  static bool IsTransportFailure(const std::exception_ptr& failure, const std::stop_token& stop);
};

}  // namespace morvanta::live
