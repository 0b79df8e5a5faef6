#pragma once
// The two HTTP probes behind edge addresses: where a provider address redirects to, and whether
// an address serves bytes. Over the edge-resolver client of the client factory: 3 s time-out,
// redirects not followed, the provider User-Agent.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "host/http_client.h"
#include "live/provider_capabilities.h"

namespace morvanta::live {

class IEdgeResolver {
 public:
  virtual ~IEdgeResolver() = default;
  // The redirect target of `address`: the Location of a 301, 302, 307 or 308 answer, resolved
  // against the address and in normal form; none for any other answer, a missing Location, or
  // a target that is not http or https. Sends a GET and drops it once the headers are in (a HEAD
  // would spend one-shot edge tokens). `budget` bounds the exchange; failures propagate
  // (host::HttpError, host::OperationCancelled when `stop` fires).
  virtual std::optional<std::string> Location(std::string_view address, std::chrono::milliseconds budget,
                                              std::stop_token stop) = 0;
  // Whether `address` serves bytes, asked with "Range: bytes=0-0": Refused for 401, 403 and 410
  // and for a 200 or 206 whose body is empty; Allowed when one byte arrives (at most one is
  // read); Unknown for any other status. Failures propagate as for Location.
  virtual Capability Serves(std::string_view address, std::chrono::milliseconds budget, std::stop_token stop) = 0;
};

class HttpEdgeResolver final : public IEdgeResolver {
 public:
  explicit HttpEdgeResolver(host::HttpClient client);
  std::optional<std::string> Location(std::string_view address, std::chrono::milliseconds budget,
                                      std::stop_token stop) override;
  Capability Serves(std::string_view address, std::chrono::milliseconds budget, std::stop_token stop) override;

 private:
  host::HttpClient client_;
};

}  // namespace morvanta::live
