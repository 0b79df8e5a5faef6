#pragma once
// Which addresses libav may open, and with which protocols. Provider and playlist addresses are
// opened over http(s) only; a local file only when it is given as an absolute path (files the
// program itself named: provider entries that are paths never get this far). Every other form
// ("file:" and "concat:" addresses, rtmp, udp, relative paths, ...) is refused before libav sees
// it. Every nested open of an opened source (variant playlists, segments, keys) keeps the same
// protocol list and checks TLS certificates, and every http(s) open, redirects included, is held to
// the provider peer rule (host/http_client_peers.h) once that is set.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/http_client_peers.h"
#include "media/libav.h"

namespace morvanta::media {

enum class SourceKind { Refused, Network, LocalFile };

class SourceAccess {
 public:
  static constexpr const char* kNetworkProtocols = "http,https,tcp,tls,crypto";
  static constexpr const char* kFileProtocols = "file,crypto";

  // Network for "http://" and "https://" addresses, LocalFile for an absolute path, else Refused.
  static SourceKind Classify(std::string_view address);

  // Where an http(s) address redirects to (the target, absolute and http(s)), or none when it
  // answers otherwise; asked over a client that holds its own connections to the peer rule.
  // May throw; a failure counts as no redirect.
  using RedirectFinder = std::function<std::optional<std::string>(const std::string& address)>;
  static constexpr int kMaxRedirects = 8;

  // The peer rule of network sources, set at start-up. libav resolves and connects by itself, so
  // before each http(s) open (the source and every nested open) the address's host is resolved
  // and the open refused unless `peers` allows every address found. libav follows no redirect
  // itself: when an open fails as a redirect does, `redirects` tells where it leads, that
  // address is judged the same way before anything is sent to it, and libav opens it in turn (at
  // most kMaxRedirects hops). A refusal is AVERROR(ECONNREFUSED), an unreachable source.
  // Addresses that begin with `own_prefix` (this program's own signed live routes, which hold the
  // provider address to the rule themselves) are neither judged nor followed. Until this is
  // called, no address is judged and libav follows redirects itself.
  static void UsePeers(std::shared_ptr<host::ProviderPeers> peers, std::string own_prefix,
                       RedirectFinder redirects = {});
  // Whether an http(s) address may be opened now under that rule (true while no rule is set).
  static bool PeerAllowed(std::string_view address);

  // avformat_open_input with the access rules applied: a refused address gives
  // AVERROR_PROTOCOL_NOT_FOUND without opening anything; otherwise the protocol list is set in
  // `options` (which may be null), the "timeout" option is dropped unless the address is http(s),
  // and nested opens go through a hook that inherits the list and sets "tls_verify". An HTTP 429
  // answer gives AVERROR_HTTP_TOO_MANY_REQUESTS, as newer libav does. Like avformat_open_input,
  // frees `*context` and sets it to null when it fails.
  static int OpenInput(const LibAv& av, AVFormatContext** context, const std::string& address,
                       AVDictionary** options);
};

}  // namespace morvanta::media
