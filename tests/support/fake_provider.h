#pragma once
// A provider for tests: an HTTP server in this process on an ephemeral port of 127.0.0.1.
// It answers from a route table of canned replies or handlers, records every request it gets,
// and injects faults per request (delays, statuses, HTML pages, empty, truncated or compressed
// bodies, dropped connections, redirects). ServeXtream adds the Xtream Codes API of the shared
// fixtures. Tests extend it with routes of their own (live HLS, media files, guides, generated
// catalogues).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/http_message.h"

namespace morvanta::testing {

// One request as the provider received it.
struct FakeRequest {
  std::string method;
  std::string path;   // raw, as sent
  std::string query;  // raw, without "?"
  host::HeaderList headers;
  uint64_t connection_id = 0;  // the same for requests over one kept-alive connection

  // Values of the header `name` (any case) joined with ","; none when absent.
  std::optional<std::string> Header(std::string_view name) const;
  // The first value of the query item `name` (exact), percent-decoded; none when absent.
  std::optional<std::string> QueryValue(std::string_view name) const;
};

struct FakeReply {
  enum class Cut {
    None,
    Truncate,  // declares the whole length, sends half of the body, then closes the connection
    Drop,      // closes the connection without answering
    Stall,     // declares the whole length, sends half of the body, then sends nothing more
  };

  int status = 200;
  std::string content_type = "application/json";  // empty: no Content-Type header
  std::string body;
  std::optional<std::filesystem::path> file;  // when set, the body is this file
  host::HeaderList headers;
  std::string encoding;  // "gzip", "deflate" or "br": the body is sent compressed with Content-Encoding
  std::chrono::milliseconds delay{0};  // wait before answering; cut short when the provider stops
  Cut cut = Cut::None;
  // Above 0: the (encoded) body is sent chunked in pieces of this many bytes, each written on
  // its own a millisecond after the one before, so that it arrives in pieces.
  std::size_t piece = 0;

  static FakeReply Json(std::string body, int status = 200);
  static FakeReply Text(std::string body, std::string content_type = "text/plain; charset=utf-8", int status = 200);
  // An HTML error page, the way misconfigured panels answer.
  static FakeReply Html(int status = 200);
  // A status with an empty body and no Content-Type.
  static FakeReply Status(int status);
  static FakeReply Redirect(std::string location, int status = 302);
  // A file of the shared fixtures folder, e.g. Fixture("m3u/iptv-org_aw.m3u", "audio/x-mpegurl").
  static FakeReply Fixture(std::string_view relative, std::string content_type);
  // Never answers within any client time-out used in tests (it ends when the provider stops).
  static FakeReply Silent();
};

using FakeHandler = std::function<FakeReply(const FakeRequest&)>;

class FakeProvider {
 public:
  FakeProvider();
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>".
  std::string BaseUrl() const;
  // BaseUrl() followed by `target` (a path, with a query when wanted).
  std::string Url(std::string_view target) const;

  // Answers requests for `path` (exact; a path ending in "/*" matches everything under it).
  // A later route for the same path replaces the earlier one. Unknown paths get 404.
  void Route(std::string path, FakeHandler handler);
  void Route(std::string path, FakeReply reply);

  // The next `times` requests for `path` ("*": any path) get `reply` instead of their route.
  void InjectFault(std::string path, FakeReply reply, int times = 1);

  // "/player_api.php" answers like an Xtream Codes panel for this one account, from the fixtures
  // in xtream/: the account description for no action (and "get_account_info", "get_profile",
  // "get_server_info"), the lists and infos by action and id, "[]" for unknown actions, and
  // {"user_info":{"auth":0}} for other credentials. "/get.php" serves the account's playlist.
  void ServeXtream(std::string username, std::string password);

  std::vector<FakeRequest> Requests() const;
  // The most recent request; fails the test when there is none.
  FakeRequest LastRequest() const;
  // Requests received for `path`, or in all when `path` is empty.
  std::size_t RequestCount(std::string_view path = {}) const;
  void ClearRequests();

  // The shared fixtures folder. Throws std::runtime_error saying where it was looked for when it
  // is missing, so that a test reading fixtures fails with that one message.
  static std::filesystem::path FixturesDir();
  // A loopback port on which nothing listens (connections to it are refused) for as long as this
  // process runs; nothing can listen on it either (a port to serve on: FreeLoopbackPort).
  static uint16_t UnusedPort();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvanta::testing
