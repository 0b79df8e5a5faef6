#pragma once
// The request and reply values that cross from the HTTP server adapter to the pipeline, the
// router and the handlers. Nothing outside the server adapter sees the server library.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvanta::host {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;        // as sent, e.g. "GET"
  std::string path;          // the raw path of the target, without query; not percent-decoded
  std::string query;         // the raw query string, without "?"; empty when none
  HeaderList headers;        // in arrival order; names as sent
  std::string body;
  // The request declared a body longer than it may bring (or was refused before its body was
  // needed), so the body was not read: `body` is empty and the connection closes after the reply.
  bool body_skipped = false;
  std::stop_token cancel;    // fires when the client goes away or the server stops

  // Values of every header named `name` (compared without regard to case), joined with ",".
  // None when the header is absent.
  std::optional<std::string> Header(std::string_view name) const;
  // Number of header lines named `name`.
  std::size_t HeaderCount(std::string_view name) const;
};

// The rest of a reply body waiting on a socket (IReplyStream::Source), which the server moves to
// the client inside the kernel instead of reading it.
class IReplySource {
 public:
  virtual ~IReplySource() = default;
  // The socket the bytes come from, readable without blocking.
  virtual int Descriptor() const = 0;
  // How many bytes are still to come from it.
  virtual int64_t Remaining() const = 0;
  // How the move ended: every remaining byte moved (true), or not (false: the socket is then in
  // the middle of the body, of no more use).
  virtual void Moved(bool whole) = 0;
};

// A reply body produced piece by piece after the handler has returned (a provider's segment
// copied through, for example). The server pulls it only as fast as the client takes the bytes.
class IReplyStream {
 public:
  virtual ~IReplyStream() = default;
  // Fills the start of `buffer` with the next bytes and gives their number; 0 at the end.
  // Throws on failure. `stop` fires when the client goes away or the server stops.
  virtual std::size_t Read(std::span<char> buffer, std::stop_token stop) = 0;
  // The rest of the body as a socket, once the stream holds no bytes of its own; none when the
  // stream cannot hand it over (it is then read piece by piece).
  virtual IReplySource* Source() { return nullptr; }
};

struct Reply {
  int status = 200;
  std::string content_type;  // empty: no Content-Type header
  HeaderList headers;        // extra headers
  std::string body;
  // When set, the reply body is this file (read and sent piece by piece); `body` is ignored.
  std::optional<std::filesystem::path> file;
  // The part of `file` to send: from `file_offset`, `file_length` bytes (the rest when none).
  std::uint64_t file_offset = 0;
  std::optional<std::uint64_t> file_length;
  bool head_only = false;    // a HEAD request: headers only
  // When set, the body is pulled from this stream (`body` and `file` are ignored): status and
  // headers leave with its first bytes, chunked and without Content-Length. A failure before
  // the first bytes is answered 500; after them the connection is aborted, so the client sees
  // the body cut short. The stream is released once the copy ends, however it ends.
  std::shared_ptr<IReplyStream> stream;

  static Reply Status(int status) {
    Reply r;
    r.status = status;
    return r;
  }
  static Reply Text(int status, std::string body, std::string content_type = {}) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
  }
};

// ASCII comparison without regard to case, as HTTP header names and methods compare.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Values of every header in `headers` named `name` (without regard to case), joined with ",";
// none when there is no such header.
std::optional<std::string> JoinedHeader(const HeaderList& headers, std::string_view name);

}  // namespace morvanta::host
