#pragma once
// The HTTP server adapter: listens on one loopback address, turns each request into a
// host::Request, runs the handler on a worker pool (never on an I/O thread) and sends its
// host::Reply. Each request's stop token fires when its client goes away or the server stops.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "host/http_message.h"

namespace morvanta::host {

using Handler = std::function<Reply(const Request&)>;

struct HttpServerOptions {
  std::string address = "127.0.0.1";
  int port = 8765;                  // 0 picks a free port (tests)
  std::size_t io_threads = 2;
  std::size_t worker_threads = 32;  // handlers may block on providers or the database
  std::size_t max_body_bytes = 256u * 1024u * 1024u;
};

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
