#pragma once
// The HTTP server adapter: listens on one loopback address, turns each request into a
// host::Request, runs the handler on a worker pool (a request that opens a stream on a stream
// thread; never on an I/O thread) and sends its host::Reply. Each request's stop token fires when
// its client goes away or the server stops, also while the request still waits for a worker.
//
// Bodies are bounded before they are buffered: once a request's head has arrived, `body_cap`
// says how long its body may be. A request that declares a longer body is handed on with
// Request::body_skipped set and without reading the body; its reply closes the connection.
// A chunked body that grows past its cap is read to its end and dropped the same way.
//
// Connections are limited (`max_connections`, by default the descriptor limit less a reserve for
// files, clients and the database); further clients wait in the listen queue. An accept that
// fails (no descriptor free, for example) is retried until it succeeds, with one log line.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/http_message.h"

namespace morvanta::host {

using Handler = std::function<Reply(const Request&)>;
// The longest body the request may bring, asked with the request's head (everything but the body).
// 0: the body is not needed (the request will be refused or has no route).
using BodyCap = std::function<std::uint64_t(const Request& head)>;
// Whether the request (head and body read) may wait long on another server and answer with a
// stream (a provider's segment passed through).
using OpensStream = std::function<bool(const Request& request)>;
// The account whose provider the request (head and body read) may wait on; none for a request
// that needs no provider.
using ProviderAccount = std::function<std::optional<std::string>(const Request& request)>;

struct HttpServerOptions {
  std::string address = "127.0.0.1";
  int port = 8765;                  // 0 picks a free port (tests)
  std::size_t io_threads = 4;       // they do every socket write, streamed copies included
  std::size_t worker_threads = 32;  // handlers may block on providers or the database
  std::size_t max_body_bytes = 256u * 1024u * 1024u;  // no request body is ever longer
  BodyCap body_cap;                 // empty: every request may bring max_body_bytes
  // Requests it says true for run on the stream threads, which then copy their streams, instead
  // of on a worker: however many of them wait on providers, the workers stay free for every
  // other request. Empty: every request runs on a worker (a stream is still copied elsewhere).
  OpensStream streamed;
  // Requests it names an account for run on the provider threads, never on the workers, so that
  // providers that answer slowly or not at all never hold up local requests. At most
  // `provider_threads` of them run at once, and at most `provider_threads_per_account` for one
  // account (the rest of that account's requests wait their turn). Empty: none.
  ProviderAccount provider_account;
  std::size_t provider_threads = 64;
  std::size_t provider_threads_per_account = 8;
  // 0: both from the descriptor limit (BudgetDescriptors with `max_streams`); otherwise as given.
  std::size_t max_connections = 0;
  // Streams under way at most (requests `streamed` says true for, from then until their copies
  // end); one more is answered 503 with Retry-After, as is one no thread can be made for.
  std::size_t max_streams = 256;
  // A connection that has not sent a whole request head this long after it opened, or after its
  // last reply, is closed. A head longer than 64 KiB is answered 431 and the connection closed.
  std::chrono::milliseconds head_time_limit = std::chrono::seconds(10);
};

// How a process's descriptors are shared between connections and streams.
struct DescriptorBudget {
  std::size_t connections = 0;
  std::size_t streams = 0;
};

// The budget of `soft_limit` descriptors: a reserve of 128 for files, provider clients and the
// database; each stream holds up to 5 descriptors besides its connection's (the duplicate of the
// client's socket it writes to, the provider's connection, its duplicate and the transfer's
// wake-up pair), so streams get at most `stream_ceiling` and at most half of the rest, and
// connections what is left. Descriptors then never run out before both limits are reached.
DescriptorBudget BudgetDescriptors(std::size_t soft_limit, std::size_t stream_ceiling);

// The soft descriptor limit to ask for, given the hard one: the hard limit; on macOS, whose
// kernel refuses an unlimited soft limit, `open_max` (OPEN_MAX) when the hard limit is unlimited
// or larger than that.
std::uint64_t SoftLimitToAsk(std::uint64_t hard, bool hard_unlimited, bool macos, std::uint64_t open_max);

// Raises the process's soft descriptor limit as far as the system lets it (SoftLimitToAsk;
// start-up calls it once); returns the soft limit in force afterwards.
std::size_t RaiseDescriptorLimit();

class HttpServer {
 public:
  HttpServer(HttpServerOptions options, Handler handler);
  ~HttpServer();  // stops the server when still running
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts accepting. Throws std::runtime_error when the address cannot be bound.
  void Start();
  // The port actually bound (useful when the options asked for 0).
  int Port() const;
  // Stops accepting, fires every in-flight request's stop token, waits for the handlers that
  // are running and joins every thread. Safe to call more than once.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvanta::host
