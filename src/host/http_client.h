#pragma once
// Outgoing HTTP: the one client type through which every provider, guide and ratings request goes.
// Clients come from HttpClientFactory (http_client_factory.h); they share pooled keep-alive
// connections, so creating one is cheap and any number of requests may run on one client at once.
//
// Only http and https are ever fetched, redirects included. No error text carries a full address:
// addresses appear in their log form (SafeUrl::ForLog).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "host/http_message.h"

namespace morvanta::host {

class HttpConnectionPool;

class HttpBodySocket;
struct HttpTransfer;

// Keep-alive connections, name lookups and TLS sessions, shared by every client made from it and
// safe to use from many threads. Each HttpClientFactory owns one.
std::shared_ptr<HttpConnectionPool> NewHttpConnectionPool();

enum class HttpFailure {
  BadAddress,         // the address is not an absolute address
  UnsupportedScheme,  // the address, or a redirect target, is not http or https
  Network,            // name resolution, connection, TLS, reset, malformed reply, body cut short
  TimedOut,           // the client's time-out or the request's budget ran out
  Status,             // a status outside 200–299 where the caller required success
  RefusedPeer,        // the address connected to is one the client's peer policy refuses
};

// A failed exchange. Cancellation asked for by the caller is not an HttpError: it throws
// OperationCancelled (host/cancellation.h).
class HttpError : public std::runtime_error {
 public:
  HttpError(HttpFailure kind, const std::string& message, std::optional<int> status = std::nullopt)
      : std::runtime_error(message), kind_(kind), status_(status) {}
  HttpFailure kind() const { return kind_; }
  // The HTTP status of a Status failure.
  std::optional<int> status() const { return status_; }

 private:
  HttpFailure kind_;
  std::optional<int> status_;
};

class ProviderPeers;

// Which peers a client may talk to, judged on the address each connection actually reaches
// (every connection, redirects and reused connections included), not on the host name.
enum class PeerPolicy {
  kAnyPeer,
  // This machine's addresses (IsThisMachinePeer in http_client_peers.h: loopback, link-local,
  // unspecified, its own interface addresses and their IPv6 forms) are refused before a byte is
  // sent to them, unless the client's `provider_peers` allows them: the request fails as
  // RefusedPeer.
  kNotThisMachine,
};

struct HttpClientOptions {
  // Bounds each exchange from sending until the whole body has been read. None: no time-out.
  std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(100);
  // Off: a redirect status comes back to the caller unchanged, with its Location header.
  bool follow_redirects = true;
  // On: asks for "gzip, deflate, br" and hands back the decoded body. The body is decoded as it
  // is read, never more than the reader asks for at a time, so memory stays bounded whatever its
  // compression ratio; a body that is not valid in its coding fails as a Network failure.
  bool decompress = false;
  // Sent with every request unless the request sets a header of the same name.
  HeaderList default_headers;
  // Set: TCP keep-alive probes, and an exchange that moves less than one byte per second for this
  // long (while waiting for the headers or reading the body) ends as a TimedOut failure.
  std::optional<std::chrono::seconds> stall_limit;
  // Connects to another place than an address names, as "host:port:connect-host:connect-port"
  // entries; the request itself (Host header, TLS name) stays as addressed. Tests use it to reach
  // loopback servers under host names of their own; nothing else sets it.
  std::vector<std::string> connect_to;
  PeerPolicy peers = PeerPolicy::kAnyPeer;
  // Under kNotThisMachine: the places on this machine that stay allowed (the user's accounts);
  // none: every address of this machine is refused.
  std::shared_ptr<ProviderPeers> provider_peers;
  // On: for requests marked `streamed`, a plain-http body of known length may be taken over and
  // read straight from its connection (HttpResponse::TakeBody), and a connection whose body was
  // read to its end is kept for later streamed requests to the same place, which are then sent on
  // it without the transfer library. Other requests are not affected.
  bool body_sockets = false;
};

// Bytes from `from` to `to` inclusive; to none: to the end.
struct ByteRange {
  int64_t from = 0;
  std::optional<int64_t> to;
};

struct HttpRequest {
  HttpRequest() = default;
  HttpRequest(std::string address) : url(std::move(address)) {}  // NOLINT: a bare address is a GET of it

  std::string url;
  HeaderList headers;
  std::optional<ByteRange> range;
  // This request's own time budget, counted from sending. It bounds the wait for the headers
  // and ReadAll/ReadText, not streamed reads. Running out is a TimedOut failure, which the caller
  // tells from its own cancellation (that one throws OperationCancelled).
  std::optional<std::chrono::milliseconds> budget;
  // The most bytes this request's body may have once decoded. Past it the transfer stops at once
  // (nothing more is decoded or held) and the read fails as a Network failure whose message says
  // the reply was too long. A request with a limit is never read straight from its connection.
  // None: no limit.
  std::optional<std::size_t> max_body;
  // The configured address of the account this request is made for (the Xtream panel, the
  // playlist address), also while the account is being added: under PeerPolicy::kNotThisMachine a
  // peer on this machine is allowed at that address's port at an address its host resolves to,
  // as for the places of `provider_peers`. Empty: none.
  std::string account_address;
  // The body will be streamed (HttpResponse::Read or TakeBody), not read whole: a client made with
  // `body_sockets` may then send the request on a kept connection and read the body straight from
  // its connection.
  bool streamed = false;
};

// An open response: the status and headers have arrived; the body is read on demand, at most once,
// either streamed (Read) or whole (ReadAll, ReadText). Releasing it (destruction) frees the
// connection: back to the pool when the body was read to its end, closed otherwise.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  int status() const;
  bool IsSuccess() const { return status() >= 200 && status() <= 299; }
  // The address the response finally came from (after redirects), as the client normalised it.
  const std::string& final_url() const;
  // Headers of the final response in arrival order.
  const HeaderList& headers() const;
  // Values of the header `name` (any case) joined with ","; none when absent.
  std::optional<std::string> Header(std::string_view name) const;
  std::optional<std::string> content_type() const { return Header("Content-Type"); }
  // The declared Content-Length; none when absent or unreadable.
  std::optional<int64_t> content_length() const;

  // Reads up to `buffer.size()` bytes of the body; 0 at its end. Blocks until some bytes arrive.
  // Throws HttpError (Network when the body was cut short, TimedOut on the client's time-out) or
  // OperationCancelled when `stop` fires.
  std::size_t Read(std::span<char> buffer, std::stop_token stop = {});
  // The whole (rest of the) body as bytes, within the client's time-out and the request's budget.
  std::string ReadAll(std::stop_token stop = {});
  // The whole body as text (DecodeBodyText: declared charset, else byte-order mark, else UTF-8;
  // bad bytes replaced, one leading byte-order mark removed).
  std::string ReadText(std::stop_token stop = {});
  // Like ReadAll, but stops once more than `limit` bytes have arrived: the result then holds
  // more than `limit` bytes (at most one network read more, or for a compressed body one decoded
  // piece of 256 KiB more) and the rest is neither read nor decoded.
  std::string ReadUpTo(std::size_t limit, std::stop_token stop = {});
  // The body, before any of it has been read, taken over from the transfer so that it is read
  // straight from its connection: for a streamed request of a client made with `body_sockets`, a
  // plain-http (not encrypted) HTTP/1.1 response with a Content-Length, neither chunked nor
  // compressed, whose body has not all arrived yet. None otherwise (the body is then read as
  // usual). Once taken, only the status and headers of this response stay readable.
  std::unique_ptr<HttpBodySocket> TakeBody();

 private:
  friend class HttpClient;
  explicit HttpResponse(std::unique_ptr<HttpTransfer> transfer);
  std::unique_ptr<HttpTransfer> transfer_;
};

// The rest of a response body read straight from its connection (HttpResponse::TakeBody): first
// the bytes the transfer had read already, then the rest from the socket. Destroying it keeps the
// connection for later requests when the body was read to its end and the server keeps
// connections open; otherwise the connection is closed (a body not read to its end leaves it in
// the middle of a response).
class HttpBodySocket final : public IReplySource {
 public:
  ~HttpBodySocket() override;
  HttpBodySocket(const HttpBodySocket&) = delete;
  HttpBodySocket& operator=(const HttpBodySocket&) = delete;

  // Reads up to `buffer.size()` bytes (as many as are there); 0 at the end. Blocks until some
  // bytes arrive. Throws HttpError (Network when the body was cut short, TimedOut on the client's
  // time-out or stall limit) or OperationCancelled when `stop` fires.
  std::size_t Read(std::span<char> buffer, std::stop_token stop = {});
  // The rest of the body on its socket, to be moved without reading it, once the bytes read with
  // the head have been read; none before, at the end, or after a failure.
  IReplySource* Source();

  int Descriptor() const override { return socket_; }
  int64_t Remaining() const override { return remaining_; }
  void Moved(bool whole) override;

 private:
  friend class HttpResponse;
  friend class HttpClient;
  HttpBodySocket() = default;
  // The body of the exchange `transfer` on `socket` (owned from now on): `held` read already,
  // `remaining` bytes still on the socket.
  static std::unique_ptr<HttpBodySocket> Over(const HttpTransfer& transfer, int socket, std::string held,
                                              int64_t remaining, bool reusable);
  std::shared_ptr<HttpConnectionPool> pool_;
  std::string origin_;   // where kept connections are filed: scheme, host and port
  std::string log_url_;  // the address in its log form
  int socket_ = -1;
  std::string held_;
  std::size_t held_pos_ = 0;
  int64_t remaining_ = 0;  // bytes still to read from the socket
  bool reusable_ = false;  // the server keeps the connection open after this response
  bool failed_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::optional<std::chrono::seconds> stall_limit_;
};

class HttpClient {
 public:
  HttpClient(std::shared_ptr<HttpConnectionPool> pool, HttpClientOptions options);

  // Sends a GET and returns once the final response's headers have arrived; any status is a
  // response. Throws HttpError (BadAddress, UnsupportedScheme, Network, TimedOut) or
  // OperationCancelled when `stop` fires. Safe to call from many threads at once.
  HttpResponse Send(const HttpRequest& request, std::stop_token stop = {}) const;

  const HttpClientOptions& options() const { return options_; }
  // Configuration, before the client is shared between threads.
  void SetTimeout(std::optional<std::chrono::milliseconds> timeout) { options_.timeout = timeout; }
  HeaderList& default_headers() { return options_.default_headers; }

 private:
  // Whether `request` may use connections this client keeps itself (body_sockets).
  bool OwnsConnections(const HttpRequest& request) const;
  HttpResponse SendThroughLibrary(const HttpRequest& request, const std::stop_token& stop) const;
  // The request on a kept connection (body_sockets), when one is open and the answer can be read
  // straight from it; none otherwise (nothing kept, or an answer that needs the library: it is
  // then asked again through it).
  std::optional<HttpResponse> SendOnKeptConnection(const HttpRequest& request, const std::stop_token& stop) const;

  std::shared_ptr<HttpConnectionPool> pool_;
  HttpClientOptions options_;
};

}  // namespace morvanta::host
