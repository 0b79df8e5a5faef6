#pragma once
// A small blocking HTTP/1.1 client for tests: one request per connection, to 127.0.0.1 only.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvanta::testing {

struct HttpResult {
  int status = 0;  // 0 when no reply could be read
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First value of the header `name` (compared without regard to case).
  std::optional<std::string> Header(const std::string& name) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{10000};
  std::optional<std::string> host = "127.0.0.1";  // the Host header; none: no Host header
};

HttpResult SendHttp(int port, const HttpCall& call);

// Connects, sends the request and returns the connected socket without reading; the caller
// closes it (to play a client that goes away). -1 when the connection failed.
int SendAndKeepOpen(int port, const HttpCall& call);

// Connects to 127.0.0.1:`port` and returns the socket, -1 when the connection failed.
int ConnectLoopback(int port);

// Reads one reply from `fd` (until it is whole, the peer closes or `timeout` passes); status 0
// when none came. Does not close `fd`.
HttpResult ReadReply(int fd, std::chrono::milliseconds timeout, bool head = false);

// A TCP socket bound to 127.0.0.1:`port` (0: a port the kernel chooses), not listening: connections
// to its port are refused while it is open. fd -1 and port 0 when the port could not be bound.
struct BoundLoopback {
  int fd = -1;
  int port = 0;
};
BoundLoopback BindLoopback(int port);

// A free TCP port on 127.0.0.1 at the time of asking, one the kernel does not hand out by itself.
int FreeLoopbackPort();

// The local addresses (as the kernel's hex form, e.g. "0100007F") of every socket listening on
// `port`, IPv4 and IPv6.
std::vector<std::string> ListeningAddresses(int port);

}  // namespace morvanta::testing
