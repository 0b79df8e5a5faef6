/*
 * Talks HTTP/1.1 over blocking sockets to servers on the loopback address, and finds ports for
 * those servers to use. SendHttp builds on SendAndKeepOpen, which connects and writes the request,
 * then hands the socket to ReadReply and closes it. No state is kept between calls, and a
 * descriptor that is returned belongs to the caller. A failed connection or send comes back as -1
 * or as a result with status 0, not as an exception.
 */
#include "loopback_http_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace morvanta::testing {

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

std::string RequestText(const HttpCall& call) {
  std::string text = call.method + " " + call.target + " HTTP/1.1\r\n";
  if (call.host) text += "Host: " + *call.host + "\r\n";
  text += "Connection: close\r\n";
  for (const auto& [name, value] : call.headers) text += name + ": " + value + "\r\n";
  // A body that is present but empty still sends "Content-Length: 0"; an absent one sends no
  // length at all.
  if (call.body) text += "Content-Length: " + std::to_string(call.body->size()) + "\r\n";
  text += "\r\n";
  if (call.body) text += *call.body;
  return text;
}

bool SendAll(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
    // end the test process. A send may take part of the text, so the loop resumes at `sent`.
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::string> HttpResult::Header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return std::nullopt;
}

int SendAndKeepOpen(int port, const HttpCall& call) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return -1;
  if (!SendAll(fd, RequestText(call))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

HttpResult SendHttp(int port, const HttpCall& call) {
  int fd = SendAndKeepOpen(port, call);
  if (fd < 0) return {};
  HttpResult result = ReadReply(fd, call.timeout, call.method == "HEAD");
  ::close(fd);
  return result;
}

HttpResult ReadReply(int fd, std::chrono::milliseconds timeout, bool head) {
  HttpResult result;
  std::string raw;
  // One deadline covers the whole reply, so a server that trickles bytes cannot stretch the wait:
  // each pass polls just for the time left.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A remainder under one millisecond truncates to 0 and ends the loop. A negative timeout must
    // not reach poll, which would then wait without limit.
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
    // Stop once the whole reply is in (the server may keep the connection open).
    auto head_end = raw.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      HttpResult partial;
      auto lower = raw.substr(0, head_end);
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto at = lower.find("\r\ncontent-length:");
      // A reply to HEAD ends with its headers, even when they announce a Content-Length.
      if (head) break;
      if (at != std::string::npos) {
        // 17 is the length of "\r\ncontent-length:". When this is the last header the second find
        // gives npos, and substr then stops at the end of `lower`.
        auto length = std::stoull(lower.substr(at + 17, lower.find("\r\n", at + 2) - at - 17));
        // The 4 is the blank line's "\r\n\r\n": with head_end 60 and length 5, the reply is whole
        // at 69 bytes. Without a Content-Length, reading goes on until the peer closes or time
        // runs out.
        if (raw.size() >= head_end + 4 + length) break;
      }
    }
  }
  auto head_end = raw.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters, with the status code at positions 9 to 11.
  if (head_end == std::string::npos || raw.size() < 12) return result;
  result.status = std::stoi(raw.substr(9, 3));
  std::size_t line_start = raw.find("\r\n") + 2;
  // The last header line ends at head_end, so the next start is head_end + 2 and the loop stops.
  while (line_start < head_end) {
    auto line_end = raw.find("\r\n", line_start);
    auto line = raw.substr(line_start, line_end - line_start);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      result.headers.emplace_back(line.substr(0, colon), value);
    }
    line_start = line_end + 2;
  }
  result.body = raw.substr(head_end + 4);
  // Bytes beyond the announced length are dropped, while a body cut short keeps what arrived.
  if (auto length = result.Header("Content-Length"); length && !head)
    result.body.resize(std::min(result.body.size(), static_cast<std::size_t>(std::stoull(*length))));
  return result;
}

BoundLoopback BindLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // getsockname writes the real port back into `address`, which is how a request for port 0 learns
  // the kernel's choice.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    return {};
  }
  return {fd, ntohs(address.sin_port)};
}

int FreeLoopbackPort() {
  // Binds and closes at once, giving the port, or 0 when it is taken. Nothing stays reserved
  // afterwards.
  auto bindable = [](int port) {
    const BoundLoopback bound = BindLoopback(port);
    if (bound.fd >= 0) ::close(bound.fd);
    return bound.port;
  };
  // A port below the kernel's own range for ports it chooses itself, so that no server or client of
  // a test running beside this one (which bind port 0 or connect) can be given it before the
  // process this port is for binds it; only another such pick could, at random.
  int first_chosen = 32768;
  // The first of the file's two numbers is read; if the file cannot be opened, 32768 stays.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first_chosen;
  constexpr int kLowest = 10000;
  // With 32768 the candidates are 10000 to 32767. Fewer than 1000 candidates are not worth the
  // draw, and the kernel chooses instead.
  if (first_chosen - kLowest >= 1000) {
    std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> pick(kLowest, first_chosen - 1);
    for (int attempt = 0; attempt < 100; ++attempt)
      if (const int port = bindable(pick(random)); port > 0) return port;
  }
  return bindable(0);
}

std::vector<std::string> ListeningAddresses(int port) {
  std::vector<std::string> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line of the table holds column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state != "0A") continue;  // LISTEN
      auto colon = local.rfind(':');
      // The port is in hex after the last colon: "0100007F:1F90" is port 8080.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) found.push_back(local.substr(0, colon));
    }
  }
  return found;
}

}  // namespace morvanta::testing
