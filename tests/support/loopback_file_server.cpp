/*
 * Answers HTTP requests from a folder, or misbehaves in a chosen way, with one accepting thread
 * and one thread per answered connection. Each serving thread reads one request, writes one reply
 * and shuts down its sending side, but leaves the socket open. Descriptors stay in open_clients_
 * until the destructor closes them, so a number can't be reused while the list still holds it. The
 * mutex guards the socket and thread lists while the acceptor runs.
 */
#include "loopback_file_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace morvanta::testing {
namespace {

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished client
    // into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::string ContentType(const std::filesystem::path& file) {
  const std::string extension = file.extension().string();
  if (extension == ".m3u8") return "application/vnd.apple.mpegurl";
  if (extension == ".ts") return "video/mp2t";
  return "application/octet-stream";
}

// Finds a header whatever its letter case and drops the spaces before its value: "range:
// bytes=0-9" gives "bytes=0-9". The search starts after the first line break, which skips the
// request line. An absent header gives "".
std::string Header(std::string_view request, std::string_view name) {
  std::size_t at = 0;
  while ((at = request.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    const auto end = request.find("\r\n", at);
    const std::string_view line = request.substr(at, end - at);
    // The length test comes first and keeps the index inside the line.
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
  }
  return "";
}

}  // namespace

LoopbackFileServer::LoopbackFileServer(std::filesystem::path folder, Mode mode)
    : folder_(std::move(folder)), mode_(mode) {
  // SOCK_CLOEXEC keeps the socket out of programs the tests start, which could otherwise hold the
  // port open.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one; it is read back after bind.
  address.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0)
    throw std::runtime_error("bind/listen on loopback failed");
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, because the loop uses the listener at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

LoopbackFileServer::~LoopbackFileServer() {
  // Set before the shutdown that wakes accept, so the loop sees it and ends.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // Once the acceptor has ended, nothing adds sockets or threads, so the lists can be walked below
  // without the lock.
  acceptor_.join();
  ::close(listener_);
  {
    std::lock_guard lock(mutex_);
    // Wakes workers blocked in recv or send, so the joins don't wait for time-outs. The sockets
    // are closed only after the joins, when no worker can still use them.
    for (int client : open_clients_) ::shutdown(client, SHUT_RDWR);
  }
  for (auto& worker : workers_) worker.join();
  for (int client : open_clients_) ::close(client);
}

std::string LoopbackFileServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LoopbackFileServer::AcceptLoop() {
  while (!stopping_) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_ || errno != EINTR) return;
      continue;
    }
    // Numbers start at 1 in order of acceptance; kBreaking uses them to tell the first connection
    // from later ones.
    const int number = ++connections_;
    std::lock_guard lock(mutex_);
    open_clients_.push_back(client);
    // A silent connection is held open until the server stops.
    if (mode_ != Mode::kSilent) workers_.emplace_back([this, client, number] { Serve(client, number); });
  }
}

void LoopbackFileServer::Serve(int client, int number) const {
  // Each recv waits at most 5 seconds, after which the worker ends without a reply.
  timeval wait{5, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string request;
  char chunk[4096];
  // Reads up to the blank line that ends the headers, or until 64 KiB have come in; a request body
  // is not waited for.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    const ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
    if (got <= 0) return;
    request.append(chunk, static_cast<std::size_t>(got));
  }
  std::istringstream first_line(request.substr(0, request.find("\r\n")));
  std::string method, target;
  first_line >> method >> target;
  target = target.substr(0, target.find('?'));
  // Only the last path segment counts, so "/live/a/b/index.m3u8?x=1" opens "index.m3u8" in the
  // folder.
  const std::string name = target.substr(target.rfind('/') + 1);
  const std::filesystem::path file = folder_ / name;
  std::error_code error;
  if (mode_ == Mode::kTooManyRequests || mode_ == Mode::kTeapot) {
    WriteAll(client, std::string(mode_ == Mode::kTeapot ? "HTTP/1.1 418 I'm a teapot" : "HTTP/1.1 429 Too Many Requests") +
                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::shutdown(client, SHUT_WR);
    return;
  }
  // An empty name or ".." is refused before the disk is asked, and the error code overload keeps a
  // failed lookup from throwing.
  if (mode_ == Mode::kNotFound || (mode_ == Mode::kBreaking && number > 1) || name.empty() || name == ".." || folder_.empty() ||
      !std::filesystem::is_regular_file(file, error)) {
    WriteAll(client, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::shutdown(client, SHUT_WR);
    return;
  }
  std::ifstream in(file, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t total = body.size();
  std::string status = "200 OK";
  std::string range_header;
  const std::string range = Header(request, "Range");
  if (range.rfind("bytes=", 0) == 0) {
    const std::size_t dash = range.find('-');
    const std::size_t from = std::stoull(range.substr(6, dash - 6));
    std::size_t to = total == 0 ? 0 : total - 1;
    // The end is inclusive and cut to the file: "bytes=100-199" of 150 bytes sends 50 bytes as
    // 100-149/150. With nothing after the dash the range runs to the end.
    if (dash + 1 < range.size()) to = std::min<std::size_t>(to, std::stoull(range.substr(dash + 1)));
    // Also catches an empty file, where no start is valid.
    if (from >= total) {
      WriteAll(client, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(total) +
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      ::shutdown(client, SHUT_WR);
      return;
    }
    body = body.substr(from, to - from + 1);
    status = "206 Partial Content";
    range_header = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                   std::to_string(total) + "\r\n";
  }
  std::string head = "HTTP/1.1 " + status + "\r\nContent-Type: " + ContentType(file) +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nAccept-Ranges: bytes\r\n" +
                     range_header + "Connection: close\r\n\r\n";
  WriteAll(client, head);
  // The head has already declared the full length, so for 1000 bytes the client gets 500 and then
  // the end of the stream.
  if (mode_ == Mode::kBreaking) body.resize(body.size() / 2);
  // HEAD gets the same headers, length included, without the body.
  if (method != "HEAD") WriteAll(client, body);
  ::shutdown(client, SHUT_WR);
}

}  // namespace morvanta::testing
