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
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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
  std::size_t max_connections = 0;  // 0: from the descriptor limit (DefaultMaxConnections)
};

// The soft descriptor limit less a reserve of 64 for files, provider clients and the database.
std::size_t DefaultMaxConnections();

// Raises the process's soft descriptor limit to its hard limit (start-up calls it once); returns
// the soft limit in force afterwards.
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
