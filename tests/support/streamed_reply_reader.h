#pragma once
// Reads a reply over a raw loopback connection as it arrives, for tests of streamed replies:
// the head, the chunked body decoded, and whether the body ended properly (the terminating
// chunk) or the connection was cut.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace morvanta::testing {

class StreamedReplyReader {
 public:
  // Connects to 127.0.0.1:`port` and sends "GET `target`" (one request, connection closed after).
  // With `keep_body` false the body is only counted (BodySize), not kept.
  StreamedReplyReader(int port, const std::string& target, bool keep_body = true);
  ~StreamedReplyReader();  // closes the connection if still open
  StreamedReplyReader(const StreamedReplyReader&) = delete;
  StreamedReplyReader& operator=(const StreamedReplyReader&) = delete;

  // Reads until the head is in; false when the connection ended or `timeout` passed first.
  bool ReadHead(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int Status() const { return status_; }
  // The value of header `name` (any case); none when absent.
  std::optional<std::string> Header(const std::string& name) const;
  // Reads until at least `count` body bytes are decoded (or the body ends); false on time-out.
  bool ReadBodyAtLeast(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads to the end of the body or of the connection.
  void ReadToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The body decoded so far (chunked bodies unchunked).
  const std::string& Body() const { return body_; }
  std::size_t BodySize() const { return body_size_; }
  // True once the terminating chunk (or the whole Content-Length) arrived.
  bool Complete() const { return complete_; }
  // True once the server closed the connection.
  bool Closed() const { return closed_; }
  // Closes the connection now (a client that goes away).
  void Close();

 private:
  bool Receive(std::chrono::steady_clock::time_point deadline);
  void Decode();

  int fd_ = -1;
  std::string raw_;  // received bytes not yet decoded
  std::size_t chunk_left_ = 0;  // bytes of the current chunk's data still to come
  bool chunk_end_ = false;      // the CRLF that ends a chunk's data is still to come
  std::string head_;
  int status_ = 0;
  bool chunked_ = false;
  std::optional<std::size_t> length_;
  std::string body_;
  std::size_t body_size_ = 0;
  bool keep_body_ = true;
  bool complete_ = false;
  bool closed_ = false;
};

}  // namespace morvanta::testing
