/*
 * Serves one body over HTTP at a steady pace, so that sending it takes about a given time. One
 * thread accepts connections and starts a worker for each, and each worker sends the body from its
 * beginning in slices, ten per second. The workers share the body, the stop flag and a high-water
 * mark of bytes sent, from which Sent derives a playing time.
 */
#include "paced_stream_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "media_fixtures.h"

namespace morvanta::testing {

PacedStreamServer::PacedStreamServer(std::string body, std::chrono::milliseconds length)
    : body_(std::move(body)), length_(length) {
  // A length of 12000 ms gives 120 steps, so a body of 1200000 bytes goes out in slices of 10000.
  // Both minimums are 1: the first avoids a division by zero, the second keeps the sending loop
  // moving.
  const auto tenths = std::max<int64_t>(1, length.count() / 100);
  slice_ = std::max<std::size_t>(1, body_.size() / static_cast<std::size_t>(tenths));
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(listener_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

PacedStreamServer::~PacedStreamServer() {
  // The flag is set before the shutdown, so that the accept call it interrupts finds it set and
  // the loop ends.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // Once the acceptor has ended, no client or worker can be added, so the lists below stay fixed.
  acceptor_.join();
  ::close(listener_);
  {
    const std::lock_guard lock(mutex_);
    for (const int client : clients_) ::shutdown(client, SHUT_RDWR);
  }
  // The shutdowns wake workers blocked in recv or send. Descriptors are closed after the joins, so
  // that no worker can use a number already given to another file.
  for (auto& worker : workers_) worker.join();
  for (const int client : clients_) ::close(client);
}

std::string PacedStreamServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::chrono::milliseconds PacedStreamServer::Sent() const {
  if (body_.empty()) return std::chrono::milliseconds(0);
  // Scales the furthest client's share of the body to the length: 300000 of 1200000 bytes at 12000
  // ms is 3000 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(most_sent_.load()) * length_.count() /
                                   static_cast<std::int64_t>(body_.size()));
}

std::string PacedStreamServer::TwelveSecondsOfTs() {
  std::string body;
  const auto folder = MediaFixtures::LiveSegmentsFolder();
  for (int i = 0; i < 12; ++i) {
    std::ifstream in(folder / ("seg" + std::to_string(i) + ".ts"), std::ios::binary);
    body.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return body;
}

void PacedStreamServer::AcceptLoop() {
  while (!stopping_) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_) return;
      continue;
    }
    const std::lock_guard lock(mutex_);
    clients_.push_back(client);
    workers_.emplace_back([this, client] { Serve(client); });
  }
}

void PacedStreamServer::Serve(int client) const {
  std::string request;
  char buffer[2048];
  // The request is read up to its blank line but not interpreted, so any path gets the same body.
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  auto send_all = [client](std::string_view data) {
    while (!data.empty()) {
      const ssize_t sent = ::send(client, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  };
  // No Content-Length is sent; the client recognises the end when the connection closes.
  if (!send_all("HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nConnection: close\r\n\r\n")) return;
  for (std::size_t at = 0; at < body_.size() && !stopping_; at += slice_) {
    if (!send_all(std::string_view(body_).substr(at, slice_))) return;
    const std::size_t sent = std::min(body_.size(), at + slice_);
    // Raises the shared maximum without a lock. A failed exchange reloads `most`, and the loop
    // ends once another worker has recorded as much or more.
    for (std::size_t most = most_sent_.load(); sent > most && !most_sent_.compare_exchange_weak(most, sent);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::shutdown(client, SHUT_WR);
}

}  // namespace morvanta::testing
