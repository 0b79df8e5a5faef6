#pragma once
// The request and reply values that cross from the HTTP server adapter to the pipeline, the
// router and the handlers. Nothing outside the server adapter sees the server library.
#include <cstdint>
#include <filesystem>
#include <optional>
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

struct Reply {
  int status = 200;
  std::string content_type;  // empty: no Content-Type header
  HeaderList headers;        // extra headers
  std::string body;
  // When set, the reply body is this file (served with sendfile); `body` is ignored.
  std::optional<std::filesystem::path> file;
  bool head_only = false;    // a HEAD request: headers only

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
