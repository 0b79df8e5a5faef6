#pragma once
// The live stream routes under "/api/streams": the signed entry address of a channel and its
// warm-up, and the three routes the player fetches without the API token — the entry playlist,
// variant playlists and segments — whose signatures are their only guard.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "contract/catalogue_records.h"
#include "data/database.h"
#include "host/http_message.h"
#include "live/live_hls_memory.h"
#include "live/live_previews.h"
#include "live/live_upstream.h"
#include "live/provider_line.h"
#include "live/remux_sessions.h"
#include "live/stream_token_signer.h"
#include "live/variant_holders.h"
#include "security/subscription_secrets.h"

namespace morvanta::api::playback {

class StreamsLiveEndpoints {
 public:
  static constexpr std::string_view kPlaylistContentType = "application/vnd.apple.mpegurl";
  static constexpr std::string_view kLinkExpired = "Link expired";
  // How long each entry (and variant) request holds the channel's line.
  static constexpr std::chrono::seconds kWatchLease{30};

  // GET "/signed/{contentType}/{streamId:long}": {"needs_remux", "connection_limit", "url"}. Stops
  // the picture walk first, also when it then answers 404 "playback.server_missing". The content
  // type and "profile_id" are not consulted: every type yields the channel's live address.
  static host::Reply GetSignedUrl(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                  live::IStreamTokenSigner& signer, live::ILiveUpstream& upstream,
                                  live::LiveHlsMemory& hls, live::ILivePreviews& previews,
                                  live::IRemuxSessions& sessions, const host::Request& request, const std::string& content_type,
                                  std::int64_t stream_id, std::int64_t server_id,
                                  std::optional<std::int32_t> profile_id, std::stop_token stop);

  // POST "/live/warm": asks the provider ahead of play whether the channel's address serves HLS.
  // 422 "playback.which_channel_missing" without both ids; the skipped reply when warm-up is off
  // (read before the account), the channel has no playlist address, the account is a playlist
  // account or near its connection limit; 404 "playback.server_missing".
  static host::Reply WarmChannel(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                 live::LiveHlsMemory& hls, live::ILiveUpstream& upstream,
                                 live::IRemuxSessions& sessions, std::optional<contract::ChannelWarmBody> body,
                                 std::stop_token stop);

  // GET "/live/{serverId:long}/{streamId:long}.m3u8": the channel's provider playlist, rewritten.
  // 403 "Link expired" for a failed signature; 403 "parental.locked" when the profile active now
  // may not see the channel (a link outlives a switch of profile); then the channel's line is held for 30 s (waiting
  // for the stand-aside); 404 "playback.server_missing" / "playback.channel_has_no_address"; the
  // proxy's 502s. Each variant address written is recorded for the channel's holder.
  static host::Reply LivePlaylist(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                  live::IStreamTokenSigner& signer, live::ILiveUpstream& upstream,
                                  live::IProviderLine& line, live::VariantHolders& holders,
                                  const host::Request& request, std::int64_t server_id, std::int64_t stream_id,
                                  std::optional<std::int64_t> e, std::optional<std::string> t, std::stop_token stop);

  // GET "/variant.m3u8?u=&e=&t=": a child playlist, rewritten. 403 "Link expired"; 400
  // "playback.playlist_reference_broken" for "u" that is not base64url; 403 "parental.locked" when
  // the profile active now may not see the channel the address was written for, or has rules and
  // that channel is no longer known. When the address was written for a watched channel, that
  // channel's line is held for 30 s as the entry route does.
  static host::Reply LiveVariant(const data::Database& db, live::IStreamTokenSigner& signer,
                                 live::ILiveUpstream& upstream, live::IProviderLine& line,
                                 live::VariantHolders& holders, const host::Request& request,
                                 std::optional<std::string> u, std::optional<std::int64_t> e,
                                 std::optional<std::string> t, std::stop_token stop);

  // GET "/segment?u=&e=&t=": the provider's bytes streamed through (200 even for a Range request,
  // no Content-Length). 403 "Link expired"; 400 "playback.segment_reference_broken"; 502
  // "live.stream_cut". Touches neither the line nor the database.
  static host::Reply LiveSegment(live::IStreamTokenSigner& signer, live::ILiveUpstream& upstream,
                                 std::optional<std::string> u, std::optional<std::int64_t> e,
                                 std::optional<std::string> t, std::stop_token stop);

  // {"ok":true,"skipped":true}.
  static host::Reply Skipped();
  // Whether a segment request carries a valid segment signature ("u", "e" and "t" of its query),
  // the one the segment route itself accepts, so that it may open a stream. Never throws.
  static bool SignedSegment(live::IStreamTokenSigner& signer, const host::Request& request) noexcept;
  // The provider a proxy request's "u" points at (its host and port), for the limit per provider
  // of requests that wait on one; "" when it cannot be read.
  static std::string ProviderOfSigned(const live::IStreamTokenSigner& signer, const host::Request& request);

  // The provider's live address of a channel: none when the account does not exist; for a
  // playlist account its stored address ("" when none); else the Xtream address ending ".m3u8".
  static std::optional<std::string> UpstreamLiveUrl(security::ISubscriptionSecrets& secrets,
                                                    const data::Database& db, std::int64_t server_id,
                                                    std::int64_t stream_id, std::stop_token stop);
  // "live|{serverId}|{streamId}": the value signed for a channel's entry address.
  static std::string LivePayload(std::int64_t server_id, std::int64_t stream_id);
  // The request's scheme, "://" and its Host as received (a non-ASCII host name in its IDNA
  // ASCII form, the port kept); forwarded headers are not consulted.
  static std::string BaseUrl(const host::Request& request);
};

}  // namespace morvanta::api::playback
