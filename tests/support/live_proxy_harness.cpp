/*
 * Serves signed playlist and segment addresses from a real HTTP server and forwards them to the
 * provider through the live proxy. Handle picks the route by path, Unsigned checks the signature
 * and recovers the provider address, and LiveProxy fetches it over the shared upstream client. The
 * URL methods sign with the same signer and origin that the handler uses, so a test can request
 * what they return. The constructor must start the server before it can fill in the origin, as the
 * port is unknown until then.
 */
#include "support/live_proxy_harness.h"

#include <charconv>
#include <variant>

#include "contract/json_results.h"
#include "contract/query_string.h"
#include "host/clock.h"
#include "host/http_client_factory.h"
#include "live/live_proxy.h"
#include "live/live_upstream.h"
#include "live/segment_stream.h"
#include "live/stream_token_signer.h"
#include "providers/provider_identity.h"

namespace morvanta::testing {
namespace {

host::Reply Coded(int status, std::string_view key) { return contract::JsonResults::Coded(status, std::string(key)); }

}  // namespace

// Members are built in this order and destroyed in reverse: the clock exists before the signer
// that takes it, and the server goes before the upstream and signer its handler uses.
struct LiveProxyHarness::Impl {
  host::SystemClock clock;
  live::StreamTokenSigner signer{std::string(64, 'a'), clock};
  host::HttpClientFactory clients;
  std::unique_ptr<live::HttpLiveUpstream> upstream;
  std::unique_ptr<host::HttpServer> server;
  std::string origin;

  // The provider address of a signed proxy query, or the reply that refuses it.
  std::variant<std::string, host::Reply> Unsigned(const host::Request& request, live::ProxyAddress::Route route,
                                                  std::string_view broken_key) {
    const auto query = contract::QueryString::Parse(request.query);
    const auto u = query.Get("u");
    const auto e = query.Get("e");
    int64_t expiry = 0;
    if (e && !e->empty()) {
      // The whole text has to be a number in range, so "12x" gets 400. A missing or empty expiry
      // stays 0 and is left to the signature check.
      auto [end, error] = std::from_chars(e->data(), e->data() + e->size(), expiry);
      if (error != std::errc() || end != e->data() + e->size()) return host::Reply::Status(400);
    }
    const auto t = query.Get("t");
    // Checked before decoding, so an address with a bad signature gets 403 and never reaches
    // DecodeUrl. The route goes into the signed value too, and a missing t is passed on as absent,
    // not as empty text.
    if (!u || u->empty() ||
        !signer.Verify(live::ProxyAddress::SignedValue(route, *u), expiry,
                       t ? std::optional<std::string_view>(*t) : std::nullopt))
      return Coded(403, "Link expired");
    try {
      return signer.DecodeUrl(*u);
    } catch (const std::invalid_argument&) {
      // The signature held but the address can't be decoded; the caller's key tells which kind of
      // reference was broken.
      return Coded(400, broken_key);
    }
  }

  host::Reply Handle(const host::Request& request) {
    if (request.path == "/health") return host::Reply::Text(200, "{\"status\":\"ok\"}", "application/json");
    if (request.path == "/api/streams/variant.m3u8") {
      auto address = Unsigned(request, live::ProxyAddress::Route::kVariant, "playback.playlist_reference_broken");
      if (auto* refused = std::get_if<host::Reply>(&address)) return *refused;
      // Used on the addresses found in the playlist, so the player's next requests come back to
      // this server with a signature.
      const live::AddressMapper mapper = [this](const std::string& a) {
        return live::ProxyAddress::ForAddress(signer, origin, a);
      };
      auto outcome = live::LiveProxy::LoadPlaylist(*upstream, std::get<std::string>(address), mapper, request.cancel);
      // A set detail marks a failed load; the body is read only without one.
      if (outcome.detail) return Coded(outcome.status, *outcome.detail);
      auto reply = host::Reply::Text(200, std::move(*outcome.body), "application/vnd.apple.mpegurl");
      // A live playlist changes between polls, and a cached copy would hide new segments.
      reply.headers.emplace_back("Cache-Control", "no-store");
      return reply;
    }
    if (request.path == "/api/streams/segment") {
      auto address = Unsigned(request, live::ProxyAddress::Route::kSegment, "playback.segment_reference_broken");
      if (auto* refused = std::get_if<host::Reply>(&address)) return *refused;
      auto outcome = live::LiveProxy::OpenSegment(*upstream, std::get<std::string>(address), request.cancel);
      if (outcome.detail) return Coded(outcome.status, *outcome.detail);
      // The open response is moved into the reply, so the segment can pass through without being
      // read whole here.
      return live::SegmentStreamResult::Reply(std::move(outcome.response));
    }
    return host::Reply::Status(404);
  }
};

LiveProxyHarness::LiveProxyHarness(std::size_t worker_threads) : impl_(std::make_unique<Impl>()) {
  // The named clients must be configured before CreateClient asks for one of them.
  providers::ProviderIdentity::ConfigureClients(impl_->clients);
  impl_->upstream =
      std::make_unique<live::HttpLiveUpstream>(impl_->clients.CreateClient(host::HttpClientNames::kLiveUpstream));
  host::HttpServerOptions options;
  options.port = 0;
  options.worker_threads = worker_threads;
  // Must name the same path as the segment branch in Handle.
  options.streamed = [](const host::Request& request) { return request.path == "/api/streams/segment"; };
  impl_->server = std::make_unique<host::HttpServer>(
      options, [impl = impl_.get()](const host::Request& request) { return impl->Handle(request); });
  impl_->server->Start();
  // Requests need the origin for rewriting. Callers learn the port only after the constructor
  // returns, so it is set in time for them.
  impl_->origin = live::ProxyAddress::Of(impl_->server->Port());
}

// Stops the server while the signer and upstream used by its handler still exist.
LiveProxyHarness::~LiveProxyHarness() { impl_->server->Stop(); }

int LiveProxyHarness::Port() const { return impl_->server->Port(); }

std::string LiveProxyHarness::Origin() const { return impl_->origin; }

std::string LiveProxyHarness::PlaylistUrl(std::string_view provider_address) const {
  // An address that can't be turned into a proxy link comes back as an empty string, not as an
  // exception.
  return live::ProxyAddress::ForPlaylist(impl_->signer, impl_->origin, provider_address).value_or("");
}

std::string LiveProxyHarness::SegmentUrl(std::string_view provider_address) const {
  return live::ProxyAddress::ForSegment(impl_->signer, impl_->origin, provider_address).value_or("");
}

std::string LiveProxyHarness::Target(std::string_view local_url) const {
  return std::string(local_url.substr(impl_->origin.size()));
}

}  // namespace morvanta::testing
