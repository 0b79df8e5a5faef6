#pragma once
// The one place that decides which User-Agent the provider clients send, and the configuration of
// the named provider HTTP clients.
#include <memory>
#include <string_view>

#include "host/http_client.h"
#include "host/http_client_factory.h"

namespace morvanta::providers {

class ProviderIdentity {
 public:
  static constexpr std::string_view kUserAgent = "VadeDazizi/1.0";

  // Adds the User-Agent kUserAgent to the client's default headers unless it carries one already
  // (that one is kept unchanged).
  static void Apply(host::HttpClient& client);

  // Configures the factory's named provider clients, each sending kUserAgent when none is set:
  // live upstream (no time-out, decompression), image fetcher (15 s), playlist fetcher (60 s,
  // decompression), the unnamed client of the ratings service (decompression; it sets its own
  // time-out), provider API (30 s, decompression), download fetcher (no time-out), edge resolver
  // (3 s, redirects not followed). The guide-file client "epg" keeps the defaults and sends no
  // User-Agent. With `peers`, every provider client (live upstream, playlist fetcher, provider
  // API, download fetcher, edge resolver, guide files) refuses peers on this machine except the
  // places `peers` allows (the user's own accounts); without, those clients judge no peer (tests
  // and benchmarks stand their providers on loopback). The image fetcher refuses every peer on
  // this machine either way.
  static void ConfigureClients(host::HttpClientFactory& factory,
                               std::shared_ptr<host::ProviderPeers> peers = nullptr);
};

}  // namespace morvanta::providers
