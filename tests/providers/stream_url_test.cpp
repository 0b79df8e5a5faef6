/*
 * Tests the building of playback addresses of the form server/kind/user/password/id.extension.
 * Most checks compare text, with the weight on credentials that hold characters with a meaning in
 * URLs. One test sends a built address through libcurl to a small socket server and looks at the
 * request line that arrives, and the last one parses an address back and checks what its log form
 * shows.
 */
#include "providers/stream_url.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "host/safe_url.h"
#include "host/url.h"

namespace morvanta::providers {
namespace {

TEST(StreamUrl, JoinsServerKindCredentialsAndId) {
  EXPECT_EQ(StreamUrl::Build("http://tv.example:8080/", "alice", "s3cret", "movie", 42, "mkv"),
            "http://tv.example:8080/movie/alice/s3cret/42.mkv");
  // Any number of closing slashes on the server is dropped, so no empty segment comes before the
  // kind.
  EXPECT_EQ(StreamUrl::Build("http://tv.example:8080///", "alice", "s3cret", "movie", 42, "mkv"),
            "http://tv.example:8080/movie/alice/s3cret/42.mkv");
  EXPECT_EQ(StreamUrl::Build("http://tv.example", "alice", "s3cret", "live", 7, "m3u8"),
            "http://tv.example/live/alice/s3cret/7.m3u8");
  // Empty parts are not left out: both credentials keep their slashes, and an empty extension
  // still leaves the dot, giving "///9.".
  EXPECT_EQ(StreamUrl::Build("http://tv.example", "", "", "series", 9, ""), "http://tv.example/series///9.");
}

TEST(StreamUrl, UnknownKindIsAnArgumentError) {
  // The kind must match exactly; a capital letter or a closing blank is enough to be refused.
  for (std::string_view kind : {"Movie", "vod", "", "live "}) {
    try {
      StreamUrl::Build("http://tv.example", "u", "p", kind, 1, "ts");
      ADD_FAILURE() << kind;
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.what(), "Unknown stream type: " + std::string(kind));
      EXPECT_EQ(error.parameter(), "streamType");
    }
  }
}

TEST(StreamUrl, CredentialsCannotChangeTheAddress) {
  struct Case {
    std::string_view credential, written;
  };
  // "/", "?" and "#" would split the address, and a bare "%" would read as the start of an escape,
  // so all four are encoded. Text beyond ASCII is encoded byte by byte, here C5 9F as %C5%9F. The
  // segments "." and ".." have a meaning of their own in a path, so their dots are written as %2E;
  // "..." has none and stays.
  const Case cases[] = {
      {"user.name-1_~", "user.name-1_~"},
      {"a!$&'()*+,;=:@b", "a!$&'()*+,;=:@b"},  // path characters stay as they are
      {"p/ss?#", "p%2Fss%3F%23"},
      {"50%", "50%25"},
      {"a b", "a%20b"},
      {"\xC5\x9F" "ifre", "%C5%9Fifre"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"back\\slash", "back%5Cslash"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StreamUrl::EncodeSegment(c.credential), c.written);
    EXPECT_EQ(StreamUrl::Build("http://h", "u", c.credential, "live", 1, "ts"),
              "http://h/live/u/" + std::string(c.written) + "/1.ts");
  }
}

// Accepts one connection on an ephemeral loopback port and keeps the request line it receives.
class OneRequestServer {
 public:
  // The zeroed address asks for port 0, which lets the system choose a free one; getsockname then
  // writes the chosen port back into the same structure. Listening starts before the thread does,
  // so a client can connect as soon as the constructor returns.
  OneRequestServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("loopback listener");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      const int client = accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      std::string received;
      char buffer[1024];
      // A request may arrive in several pieces, so reading goes on until the blank line that ends
      // the headers, or until the peer closes or an error occurs.
      while (received.find("\r\n\r\n") == std::string::npos) {
        const auto n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
      }
      request_line_ = received.substr(0, received.find("\r\n"));
      // A complete, empty response, so that the client's transfer ends with success instead of a
      // timeout.
      const std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!send(client, reply.data(), reply.size(), 0);
      close(client);
    });
  }
  ~OneRequestServer() {
    // If no client ever came, the thread is still blocked in accept; shutting the listener down
    // wakes it, so the join below can end.
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string RequestLine() {
    // The join makes the thread's write to request_line_ visible here without a lock. Call this
    // after a request has been sent, as it waits for the thread to finish.
    if (thread_.joinable()) thread_.join();
    return request_line_;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_line_;
};

TEST(StreamUrl, PasswordWithReservedCharactersReachesTheProviderIntact) {
  OneRequestServer server;
  const std::string sent = StreamUrl::Build("http://127.0.0.1:" + std::to_string(server.port()) + "/", "alice",
                                            "p/ss?#", "movie", 42, "mkv");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  ASSERT_TRUE(curl);
  curl_easy_setopt(curl.get(), CURLOPT_URL, sent.c_str());
  // Limits the transfer to plain http, the one scheme the local server speaks.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 5000L);
  // Bypasses any proxy set in the environment, which would otherwise receive the loopback request.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  ASSERT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
  // The escapes must arrive as written: had curl or the builder decoded %2F, the path would have
  // one segment more.
  EXPECT_EQ(server.RequestLine(), "GET /movie/alice/p%2Fss%3F%23/42.mkv HTTP/1.1");
  EXPECT_EQ(host::PercentDecode("p%2Fss%3F%23"), "p/ss?#");
}

TEST(StreamUrl, AddressWithReservedCharactersParsesBackAndLogsNoCredentials) {
  const std::string password = "p/ss?#";
  const std::string url = StreamUrl::Build("http://127.0.0.1:8080/", "al ice", password, "movie", 42, "mkv");
  auto parsed = host::ParseAbsoluteUrl(url);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->path, "/movie/al%20ice/p%2Fss%3F%23/42.mkv");
  // Query and fragment stay empty because the password's "?" and "#" were encoded; raw, they would
  // have cut the path short.
  EXPECT_EQ(parsed->query, "");
  EXPECT_EQ(parsed->fragment, "");
  EXPECT_EQ(host::PercentDecode("p%2Fss%3F%23"), password);

  const std::string logged = host::SafeUrl::ForLog(url, {"al ice", password});
  // The log form keeps scheme, host and last segment. The port is gone, and one ellipsis (U+2026,
  // three UTF-8 bytes) stands for the kind and both credentials.
  EXPECT_EQ(logged, "http://127.0.0.1/\xE2\x80\xA6/42.mkv");
}

}  // namespace
}  // namespace morvanta::providers
