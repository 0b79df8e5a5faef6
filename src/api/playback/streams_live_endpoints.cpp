/*
 * Hands out a signed entry link for a live channel and then serves what that link leads to: the
 * entry playlist, the variant playlists and the segments. Playlists are loaded from the provider
 * and their addresses go through Mapper, which turns them into signed local ones, so the player
 * comes back here for the next step. Mapper also records which channel a variant address was
 * written for, and a later variant request uses that record for its parental check and its hold on
 * the line. The playlist routes check the signature first, then the parental rules, then take the
 * line, and only then contact the provider.
 */
#include "api/playback/streams_live_endpoints.h"

#include <unicode/uidna.h>

#include <charconv>
#include <memory>
#include <stdexcept>

#include "api/playback/account_rows.h"
#include "contract/json_results.h"
#include "contract/query_string.h"
#include "data/config_store.h"
#include "data/json_numbers.h"
#include "data/preferences.h"
#include "host/url.h"
#include "live/live_proxy.h"
#include "live/playlist_rewriter.h"
#include "live/segment_stream.h"
#include "parental/parental_check.h"
#include "providers/servers.h"
#include "providers/stream_url.h"

namespace morvanta::api::playback {
namespace {

using contract::Json;
using contract::JsonResults;

constexpr std::string_view kServerMissing = "playback.server_missing";
constexpr std::string_view kAccountQuery = "SELECT id, max_connections, server_type FROM servers WHERE id=@p0";

// `name` in its IDNA ASCII form; as given when it is plain ASCII or does not convert.
std::string AsciiHostName(std::string_view name) {
  // The cast matters: where char is signed, a byte such as 0xC3 is negative and would pass as
  // below 0x80.
  bool plain = true;
  for (const char c : name) plain = plain && static_cast<unsigned char>(c) < 0x80;
  if (plain || name.empty()) return std::string(name);
  UErrorCode status = U_ZERO_ERROR;
  // The handle is owned here, so uidna_close runs on each of the returns below.
  std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(uidna_openUTS46(UIDNA_DEFAULT, &status), &uidna_close);
  if (U_FAILURE(status) || !idna) return std::string(name);
  // The ASCII form can be longer than the UTF-8 one, since Punycode adds "xn--" to a converted
  // label; a 10-byte name gets 104 bytes of room. Should that still be too little, ICU reports an
  // overflow as a failure status and the name goes back as given.
  std::string out(name.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  // Opening may leave a warning in `status`; it is cleared so that the check below judges the
  // conversion alone.
  status = U_ZERO_ERROR;
  const int32_t length = uidna_nameToASCII_UTF8(idna.get(), name.data(), static_cast<int32_t>(name.size()), out.data(),
                                                static_cast<int32_t>(out.size()), &info, &status);
  // ICU reports a bad label in `info.errors` while `status` can still read as success, so both
  // have to be tested.
  if (U_FAILURE(status) || info.errors != 0 || length < 0) return std::string(name);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// The address mapper of the live routes. With a holder, every variant address it writes is
// recorded for that holder.
live::AddressMapper Mapper(live::IStreamTokenSigner& signer, std::string origin, live::VariantHolders& holders,
                           std::optional<std::string> holder) {
  // `signer` and `holders` are captured by reference and must outlive the mapper; the origin and
  // the holder are moved in, so the mapper owns them.
  return [&signer, &holders, origin = std::move(origin),
          holder = std::move(holder)](const std::string& address) -> std::optional<std::string> {
    auto local = live::ProxyAddress::ForAddress(signer, origin, address);
    // Only playlist addresses are recorded, because the segment route looks up no holder. The key
    // is the signer's encoded form, and LiveVariant searches with the "u" it receives, so both
    // sides must keep using the same encoding.
    if (local && holder && live::PlaylistRewriter::PointsAtPlaylist(address))
      holders.Record(signer.EncodeUrl(address), *holder);
    return local;
  };
}

// The reply of a loaded playlist: the text with its caching header, or the proxy's error.
host::Reply PlaylistReply(live::PlaylistOutcome outcome) {
  // A detail marks a failed load: it is sent with the outcome's own status and the body is not
  // looked at.
  if (outcome.detail) return JsonResults::Coded(outcome.status, std::move(outcome.detail));
  host::Reply reply = host::Reply::Text(200, std::move(outcome.body).value_or(""),
                                        std::string(StreamsLiveEndpoints::kPlaylistContentType));
  // A live playlist moves on all the time; a cached copy would keep pointing the player at
  // segments already gone by.
  reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

host::Reply LinkExpired() { return JsonResults::Coded(403, std::string(StreamsLiveEndpoints::kLinkExpired)); }
host::Reply Locked() { return JsonResults::Coded(403, std::string("parental.locked")); }

// Checks the signature of a proxy address and decodes its "u"; none with `refusal` set when the
// request must be refused.
std::optional<std::string> CheckedAddress(live::IStreamTokenSigner& signer, live::ProxyAddress::Route route,
                                          const std::optional<std::string>& u, std::optional<std::int64_t> e,
                                          const std::optional<std::string>& t, std::string_view broken_key,
                                          host::Reply& refusal) {
  // A missing or empty "u" is answered like a failed signature. A missing "e" counts as 0, and a
  // missing "t" reaches Verify as none instead of as an empty text. The route goes into the signed
  // value, so each caller must pass its own.
  if (!u || u->empty() ||
      !signer.Verify(live::ProxyAddress::SignedValue(route, *u), e.value_or(0),
                     t ? std::optional<std::string_view>(*t) : std::nullopt)) {
    refusal = LinkExpired();
    return std::nullopt;
  }
  // Decoding waits until the signature holds, so the 400 answer is reserved for a correctly signed
  // "u" that cannot be read.
  try {
    return signer.DecodeUrl(*u);
  } catch (const std::invalid_argument&) {
    refusal = JsonResults::Coded(400, std::string(broken_key));
    return std::nullopt;
  }
}

}  // namespace

// Account 3 and stream 42 give "live|3|42". GetSignedUrl signs this text and LivePlaylist builds
// it again to verify, so a change of format makes links already handed out fail.
std::string StreamsLiveEndpoints::LivePayload(std::int64_t server_id, std::int64_t stream_id) {
  return "live|" + std::to_string(server_id) + "|" + std::to_string(stream_id);
}

std::string StreamsLiveEndpoints::BaseUrl(const host::Request& request) {
  const std::string host = request.Header("Host").value_or("");
  std::string_view name = host;
  std::string_view port;
  // A name that starts with "[" is an IPv6 literal with colons of its own, so it is kept whole,
  // port included. Otherwise the last colon splits the text: "box:8080" becomes the name "box" and
  // the port ":8080", whose colon stays with it so that it can be appended unchanged.
  if (!name.starts_with('[')) {
    if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
      port = name.substr(colon);
      name = name.substr(0, colon);
    }
  }
  return "http://" + AsciiHostName(name) + std::string(port);
}

std::optional<std::string> StreamsLiveEndpoints::UpstreamLiveUrl(security::ISubscriptionSecrets& secrets,
                                                                 const data::Database& db, std::int64_t server_id,
                                                                 std::int64_t stream_id, std::stop_token stop) {
  const auto row = db.QuerySingle("SELECT * FROM servers WHERE id=@p0", {server_id}, stop);
  // None means that the account does not exist, while an empty text means a playlist account
  // without an address for this channel. LivePlaylist answers the two with different keys.
  if (!row) return std::nullopt;
  if (AccountRows::IsPlaylist(*row)) return data::ConfigStore::StreamUrl(db, secrets, server_id, stream_id, stop);
  return providers::StreamUrl::Build(providers::Servers::Url(*row), providers::Servers::User(*row),
                                     providers::Servers::PasswordOf(&*row, secrets), "live", stream_id, "m3u8");
}

host::Reply StreamsLiveEndpoints::Skipped() { return JsonResults::Node(Json{{"ok", true}, {"skipped", true}}); }

host::Reply StreamsLiveEndpoints::GetSignedUrl(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                               live::IStreamTokenSigner& signer, live::ILiveUpstream& upstream,
                                               live::LiveHlsMemory& hls, live::ILivePreviews& previews,
                                               live::IRemuxSessions& sessions, const host::Request& request,
                                               const std::string& /*content_type*/,
                                               std::int64_t stream_id, std::int64_t server_id,
                                               std::optional<std::int32_t> /*profile_id*/, std::stop_token stop) {
  previews.Stop();
  const auto row = db.QuerySingle(kAccountQuery, {server_id}, stop);
  if (!row) return JsonResults::Coded(404, std::string(kServerMissing));
  // A channel without an address still gets a signed link, with "needs_remux" false; the entry
  // route is the one that answers 404 for it.
  const std::string address = UpstreamLiveUrl(secrets, db, server_id, stream_id, stop).value_or("");
  const std::int64_t max_connections = AccountRows::MaxConnections(*row);

  // The order of the tests matters. An address that is no playlist needs the remux whatever the
  // account, and a playlist account's playlist is played directly. ServesHls comes last because it
  // may have to ask the provider, which should not happen when the account is already near its
  // connection limit.
  bool needs_remux = false;
  if (address.empty()) needs_remux = false;
  else if (!live::PlaylistRewriter::PointsAtPlaylist(address)) needs_remux = true;
  else if (AccountRows::IsPlaylist(*row)) needs_remux = false;
  else if (AccountRows::NearLimit(max_connections, sessions.ActiveFor(server_id))) needs_remux = true;
  else needs_remux = !hls.ServesHls(upstream, address, stop);

  const live::SignedToken signed_token = signer.Sign(LivePayload(server_id, stream_id));
  // For account 3 and stream 42 the path is "/api/streams/live/3/42.m3u8". The expiry travels
  // beside the token as "e" because LivePlaylist needs it to verify the signature.
  const std::string url = BaseUrl(request) + "/api/streams/live/" + std::to_string(server_id) + "/" +
                          std::to_string(stream_id) + ".m3u8?e=" + std::to_string(signed_token.expiry) +
                          "&t=" + signed_token.token;
  return JsonResults::Node(
      Json{{"needs_remux", needs_remux}, {"connection_limit", max_connections}, {"url", url}});
}

host::Reply StreamsLiveEndpoints::WarmChannel(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                              live::LiveHlsMemory& hls, live::ILiveUpstream& upstream,
                                              live::IRemuxSessions& sessions,
                                              std::optional<contract::ChannelWarmBody> body, std::stop_token stop) {
  if (!body || !body->server_id || !body->stream_id)
    return JsonResults::Coded(422, std::string("playback.which_channel_missing"));
  const std::int64_t server_id = *body->server_id;
  const Json settings = data::Preferences::Read(db, stop);
  const auto warm_ahead = settings.find("channel_warm_ahead");
  // A missing setting is read through a null pointer and counts as 0, so warm-up runs only when
  // the settings hold 1 or more.
  if (data::JsonNumbers::Read(warm_ahead == settings.end() ? nullptr : &*warm_ahead) < 1) return Skipped();
  const auto row = db.QuerySingle(kAccountQuery, {server_id}, stop);
  if (!row) return JsonResults::Coded(404, std::string(kServerMissing));
  const std::string address = UpstreamLiveUrl(secrets, db, server_id, *body->stream_id, stop).value_or("");
  // This skip and the two below match the branches of GetSignedUrl that decide without ServesHls,
  // where a remembered answer would not be used.
  if (address.empty() || AccountRows::IsPlaylist(*row)) return Skipped();
  if (AccountRows::NearLimit(AccountRows::MaxConnections(*row), sessions.ActiveFor(server_id)))
    return Skipped();
  if (!live::PlaylistRewriter::PointsAtPlaylist(address)) return Skipped();
  const live::LiveWarmOutcome outcome = hls.Warm(upstream, address, stop);
  return JsonResults::Node(Json{
      {"ok", true}, {"skipped", false}, {"remembered", outcome.remembered}, {"serves_hls", outcome.serves_hls}});
}

host::Reply StreamsLiveEndpoints::LivePlaylist(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                               live::IStreamTokenSigner& signer, live::ILiveUpstream& upstream,
                                               live::IProviderLine& line, live::VariantHolders& holders,
                                               const host::Request& request, std::int64_t server_id,
                                               std::int64_t stream_id, std::optional<std::int64_t> e,
                                               std::optional<std::string> t, std::stop_token stop) {
  // Verified before the first database read, so an expired link costs no query.
  if (!signer.Verify(LivePayload(server_id, stream_id), e.value_or(0),
                     t ? std::optional<std::string_view>(*t) : std::nullopt))
    return LinkExpired();
  // A link outlives a switch of profile: the profile active now must be allowed the channel.
  if (parental::ParentalCheck::Refuses(db, {"live", stream_id, server_id}, stop)) return Locked();
  // The holder is made from the account and the channel alone, so repeated requests for one
  // channel take the line under the same holder.
  const std::string holder = live::LineHolders::WatchingLive(server_id, stream_id);
  // Taken after the checks, so that a refused request does not occupy the line, and before the
  // load, so that the provider is contacted with the line held. Nothing here gives it back: the
  // lease lasts 30 seconds and the player's next playlist request takes it again.
  line.Take(holder, kWatchLease, stop);
  const auto address = UpstreamLiveUrl(secrets, db, server_id, stream_id, stop);
  if (!address) return JsonResults::Coded(404, std::string(kServerMissing));
  if (address->empty()) return JsonResults::Coded(404, std::string("playback.channel_has_no_address"));
  return PlaylistReply(
      live::LiveProxy::LoadPlaylist(upstream, *address, Mapper(signer, BaseUrl(request), holders, holder), stop));
}

host::Reply StreamsLiveEndpoints::LiveVariant(const data::Database& db, live::IStreamTokenSigner& signer,
                                              live::ILiveUpstream& upstream, live::IProviderLine& line,
                                              live::VariantHolders& holders, const host::Request& request,
                                              std::optional<std::string> u, std::optional<std::int64_t> e,
                                              std::optional<std::string> t, std::stop_token stop) {
  host::Reply refusal;
  const auto address = CheckedAddress(signer, live::ProxyAddress::Route::kVariant, u, e, t,
                                     "playback.playlist_reference_broken", refusal);
  if (!address) return refusal;
  // `u` is known to be set here, since CheckedAddress yields an address only when it is. The text
  // is used as received because that is the key Mapper recorded.
  auto holder = holders.HolderOf(*u);
  // Judged on every refresh by the profile active now. A variant whose channel is no longer
  // known cannot be judged: a profile with rules is refused it.
  const auto channel = holder ? live::LineHolders::WatchedChannel(*holder) : std::nullopt;
  // The watched channel holds the account first and the stream second, while the parental check
  // takes the stream before the account, hence the swapped order.
  if (channel ? parental::ParentalCheck::Refuses(db, {"live", channel->second, channel->first}, stop)
              : parental::ParentalCheck::Restricted(db, stop))
    return Locked();
  // Without a known holder no line is taken, yet a profile without rules still gets its playlist.
  if (holder) line.Take(*holder, kWatchLease, stop);
  // The holder moves into the new mapper, so playlists nested below this one are recorded for the
  // same channel. It must not be read after this call.
  return PlaylistReply(live::LiveProxy::LoadPlaylist(
      upstream, *address, Mapper(signer, BaseUrl(request), holders, std::move(holder)), stop));
}

bool StreamsLiveEndpoints::SignedSegment(live::IStreamTokenSigner& signer, const host::Request& request) noexcept {
  // The function is noexcept, so an exception that escaped would end the process; a failure of any
  // kind counts as unsigned instead.
  try {
    const auto query = contract::QueryString::Parse(request.query);
    const auto u = query.Get("u");
    const auto e = query.Get("e");
    if (!u || u->empty() || !e) return false;
    std::int64_t expiry = 0;
    // The whole of "e" has to be a number: "123x" stops at the "x" and is refused, as are an empty
    // text and a value beyond 64 bits.
    const auto [end, error] = std::from_chars(e->data(), e->data() + e->size(), expiry);
    if (error != std::errc() || end != e->data() + e->size()) return false;
    const auto t = query.Get("t");
    return signer.Verify(live::ProxyAddress::SignedValue(live::ProxyAddress::Route::kSegment, *u), expiry,
                         t ? std::optional<std::string_view>(*t) : std::nullopt);
  } catch (...) {
    return false;
  }
}

std::string StreamsLiveEndpoints::ProviderOfSigned(const live::IStreamTokenSigner& signer,
                                                   const host::Request& request) {
  // The signature is not checked here, so the result serves to group requests and says nothing
  // about whether one may be served.
  try {
    const auto u = contract::QueryString::Parse(request.query).Get("u");
    if (!u) return {};
    const auto address = host::ParseAbsoluteUrl(signer.DecodeUrl(*u));
    // The port is part of the result, so one host on two ports counts as two providers.
    return address ? address->host + ":" + std::to_string(address->EffectivePort()) : std::string();
  } catch (const std::invalid_argument&) {
    return {};
  }
}

host::Reply StreamsLiveEndpoints::LiveSegment(live::IStreamTokenSigner& signer, live::ILiveUpstream& upstream,
                                              std::optional<std::string> u, std::optional<std::int64_t> e,
                                              std::optional<std::string> t, std::stop_token stop) {
  host::Reply refusal;
  const auto address = CheckedAddress(signer, live::ProxyAddress::Route::kSegment, u, e, t,
                                     "playback.segment_reference_broken", refusal);
  if (!address) return refusal;
  live::SegmentOutcome outcome = live::LiveProxy::OpenSegment(upstream, *address, stop);
  // As with playlists, a detail means that the provider's stream could not be opened. Otherwise
  // the open response passes to the reply, which then owns it.
  if (outcome.detail) return JsonResults::Coded(outcome.status, std::move(outcome.detail));
  return live::SegmentStreamResult::Reply(std::move(outcome.response));
}

}  // namespace morvanta::api::playback
