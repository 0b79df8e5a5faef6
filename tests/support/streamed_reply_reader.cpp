/*
 * Sends one GET request and takes the reply apart step by step as bytes arrive. Receive appends to
 * raw_, ReadHead cuts the head off it, and Decode moves the rest into the body and its count. The
 * body methods read the head first if the caller has not. Chunk state lives in members, so
 * decoding can stop at any byte and resume after the next Receive. A reply with neither chunks nor
 * a length never becomes complete, and its reading ends when the connection closes or time runs
 * out.
 */
#include "support/streamed_reply_reader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace morvanta::testing {

StreamedReplyReader::StreamedReplyReader(int port, const std::string& target, bool keep_body) : keep_body_(keep_body) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("cannot connect to the loopback port");
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    throw std::runtime_error("cannot send the request");
}

StreamedReplyReader::~StreamedReplyReader() { Close(); }

void StreamedReplyReader::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting the descriptor makes a second Close harmless and later reads return false. Closed()
  // is unaffected, as it reports the server's side.
  fd_ = -1;
}

bool StreamedReplyReader::Receive(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0 || closed_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd poll_fd{fd_, POLLIN, 0};
  if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) return false;
  char buffer[65536];
  const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
  // Zero means that the server closed the connection; an error is treated the same way.
  if (got <= 0) {
    closed_ = true;
    return false;
  }
  raw_.append(buffer, static_cast<std::size_t>(got));
  return true;
}

bool StreamedReplyReader::ReadHead(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (head_.empty()) {
    const auto end = raw_.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The last header line keeps its CRLF, which Header relies on to find the end of each line.
      head_ = raw_.substr(0, end + 2);
      raw_.erase(0, end + 4);
      // In "HTTP/1.1 200 OK" the code starts at offset 9.
      status_ = std::stoi(head_.substr(9, 3));
      const auto encoding = Header("Transfer-Encoding");
      chunked_ = encoding && strcasecmp(encoding->c_str(), "chunked") == 0;
      if (auto length = Header("Content-Length")) length_ = std::stoull(*length);
      // Body bytes may have come along with the head, and they are decoded now rather than at the
      // next read.
      Decode();
      return true;
    }
    if (!Receive(deadline)) return false;
  }
  return true;
}

std::optional<std::string> StreamedReplyReader::Header(const std::string& name) const {
  // Starting at the first CRLF skips the status line.
  std::size_t at = head_.find("\r\n");
  while (at != std::string::npos && at + 2 < head_.size()) {
    const auto start = at + 2;
    const auto end = head_.find("\r\n", start);
    const std::string line = head_.substr(start, end - start);
    const auto colon = line.find(':');
    if (colon != std::string::npos && strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
    at = end;
  }
  return std::nullopt;
}

void StreamedReplyReader::Decode() {
  if (!chunked_) {
    body_size_ += raw_.size();
    if (keep_body_) body_ += raw_;
    raw_.clear();
    if (length_ && body_size_ >= *length_) complete_ = true;
    return;
  }
  // A chunk's bytes count as they arrive, not once the whole chunk is in.
  std::size_t at = 0;
  while (!complete_) {
    if (chunk_left_ > 0) {
      // If a chunk of size "a" (10) has 4 bytes here, those 4 count at once and chunk_left_
      // becomes 6.
      const std::size_t taken = std::min(chunk_left_, raw_.size() - at);
      if (taken == 0) break;
      body_size_ += taken;
      if (keep_body_) body_.append(raw_, at, taken);
      at += taken;
      chunk_left_ -= taken;
      chunk_end_ = chunk_left_ == 0;
      continue;
    }
    if (chunk_end_) {
      // Waits for both bytes of the CRLF, which may be split between two reads.
      if (raw_.size() - at < 2) break;
      at += 2;
      chunk_end_ = false;
    }
    const auto line_end = raw_.find("\r\n", at);
    if (line_end == std::string::npos) break;
    // Sizes are hexadecimal, and parsing stops at a ";", so chunk extensions are ignored. For
    // "5\r\nhello\r\n0\r\n", 5 bytes are taken, the CRLF is skipped and the size 0 completes the
    // body.
    chunk_left_ = std::stoul(raw_.substr(at, line_end - at), nullptr, 16);
    at = line_end + 2;
    if (chunk_left_ == 0) complete_ = true;
  }
  raw_.erase(0, at);
}

bool StreamedReplyReader::ReadBodyAtLeast(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (head_.empty() && !ReadHead(timeout)) return false;
  while (body_size_ < count && !complete_) {
    if (!Receive(deadline)) return false;
    Decode();
  }
  // A body that completes with fewer than `count` bytes gives false as well.
  return body_size_ >= count;
}

void StreamedReplyReader::ReadToEnd(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (head_.empty() && !ReadHead(timeout)) return;
  while (!complete_ && Receive(deadline)) Decode();
}

}  // namespace morvanta::testing
