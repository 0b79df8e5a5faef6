#pragma once
// The live proxy on the real server adapter, for tests and benchmarks until the playback routes
// exist: "/api/streams/variant.m3u8" loads and rewrites a signed playlist, "/api/streams/segment"
// streams a signed segment through, "/health" answers 200. Both proxy paths check the signature
// (403 {"code":"Link expired"}) and answer the proxy's outcomes with their status and key.
#include <memory>
#include <string>
#include <string_view>

#include "host/http_server.h"

namespace morvanta::testing {

class LiveProxyHarness {
 public:
  // `worker_threads`: the server's fixed pool of request workers.
  explicit LiveProxyHarness(std::size_t worker_threads = 32);
  ~LiveProxyHarness();
  LiveProxyHarness(const LiveProxyHarness&) = delete;
  LiveProxyHarness& operator=(const LiveProxyHarness&) = delete;

  int Port() const;
  // "http://127.0.0.1:<port>".
  std::string Origin() const;
  // The signed local address of a provider playlist or segment (what a rewritten playlist holds).
  std::string PlaylistUrl(std::string_view provider_address) const;
  std::string SegmentUrl(std::string_view provider_address) const;
  // The path and query of such an address (for the loopback test client).
  std::string Target(std::string_view local_url) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvanta::testing
