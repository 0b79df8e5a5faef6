#pragma once
// The client through which the live proxy fetches provider playlists and segments. Every fetch
// has its own time budget and hands back an open response as soon as the headers are in; the
// caller reads it as text or streams its body, and releases it by destroying it (exactly once,
// on every path, which unique ownership guarantees).
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "host/http_client.h"

namespace morvanta::live {

// A readable body. Read blocks until some bytes arrive; 0 at the end. Failures throw
// (host::HttpError for a broken transfer, host::OperationCancelled when `stop` fires).
class IBodyStream {
 public:
  virtual ~IBodyStream() = default;
  virtual std::size_t Read(std::span<char> buffer, std::stop_token stop) = 0;
  // The rest of the body as a socket to move it from without reading it (host::IReplyStream::Source).
  virtual host::IReplySource* Source() { return nullptr; }
};

// A body read as text, decoded by its declared charset (else UTF-8, bad bytes replaced).
struct UpstreamText {
  std::string text;
  bool cut = false;  // the body ran past the limit: `text` holds only its beginning
  std::size_t bytes = 0;  // bytes read (before decoding)
};

// An open provider response: status and headers have arrived. Destroying it releases the
// connection and the budget. Its body is read at most once, as text or as a stream.
class IUpstreamResponse {
 public:
  virtual ~IUpstreamResponse() = default;
  virtual int StatusCode() const = 0;
  // The address the response finally came from (after redirects), in normal form.
  virtual const std::string& FinalUrl() const = 0;
  // The Content-Type header as sent (media type and parameters); none when absent.
  virtual std::optional<std::string> ContentType() const = 0;
  // The body as text, within the request's budget and `stop`, read up to `limit` bytes: a
  // longer body comes back cut. Failures throw as IBodyStream::Read does; the budget running
  // out is a host::HttpError of kind TimedOut.
  virtual UpstreamText ReadText(std::size_t limit, std::stop_token stop) = 0;
  // The body as a stream. Reading it is bounded by the reader's `stop` only, never the budget.
  // The stream must not outlive its response.
  virtual std::unique_ptr<IBodyStream> OpenBody(std::stop_token stop) = 0;
};

class ILiveUpstream {
 public:
  virtual ~ILiveUpstream() = default;
  // Sends a GET for `address` and returns once the headers are in; any status is a response.
  // `budget`, counted from sending, bounds the wait for the headers and ReadText. Throws
  // host::HttpError for transport failures (TimedOut when the budget ran out) and
  // host::OperationCancelled when `stop` fires.
  virtual std::unique_ptr<IUpstreamResponse> Get(std::string_view address, std::chrono::milliseconds budget,
                                                 std::stop_token stop) = 0;
  // Get for a response whose body will be streamed (OpenBody), never read as text.
  virtual std::unique_ptr<IUpstreamResponse> GetStreamed(std::string_view address, std::chrono::milliseconds budget,
                                                         std::stop_token stop) {
    return Get(address, budget, std::move(stop));
  }
};

// Over the live-upstream client of the client factory: no time-out of its own, redirects
// followed, compressed bodies decoded, the provider User-Agent.
class HttpLiveUpstream final : public ILiveUpstream {
 public:
  explicit HttpLiveUpstream(host::HttpClient client);
  std::unique_ptr<IUpstreamResponse> Get(std::string_view address, std::chrono::milliseconds budget,
                                         std::stop_token stop) override;
  std::unique_ptr<IUpstreamResponse> GetStreamed(std::string_view address, std::chrono::milliseconds budget,
                                                 std::stop_token stop) override;

 private:
  std::unique_ptr<IUpstreamResponse> Send(std::string_view address, std::chrono::milliseconds budget, bool streamed,
                                          std::stop_token stop);
  host::HttpClient client_;
};

}  // namespace morvanta::live
