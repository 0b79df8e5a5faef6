#include "host/http_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "host/file_reply.h"
#include "loopback_http_client.h"
#include "temp_folder.h"

namespace morvanta::host {
namespace {
using namespace std::chrono_literals;
using testing::HttpCall;
using testing::SendHttp;

HttpServerOptions LoopbackOnAnyPort() {
  HttpServerOptions options;
  options.port = 0;
  options.worker_threads = 4;
  return options;
}

// A handler that works until its request is cancelled (or 10 s pass) and says whether it was.
Handler SlowUntilCancelled(std::atomic<bool>& started, std::atomic<bool>& cancelled) {
  return [&started, &cancelled](const Request& request) {
    started = true;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!request.cancel.stop_requested() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    cancelled = request.cancel.stop_requested();
    return Reply::Status(200);
  };
}

TEST(HttpServer, HandsRequestsToTheHandlerAndSendsItsReply) {
  HttpServer server(LoopbackOnAnyPort(), [](const Request& request) {
    Reply reply = Reply::Text(201, request.method + " " + request.path + "?" + request.query + " " + request.body +
                                       " " + request.Header("x-test").value_or("-"),
                              "text/plain");
    reply.headers.emplace_back("X-Extra", "1");
    return reply;
  });
  server.Start();
  ASSERT_GT(server.Port(), 0);
  const auto result = SendHttp(server.Port(), {.method = "POST",
                                               .target = "/a/b%20c?x=1&y=2",
                                               .headers = {{"X-Test", "v"}},
                                               .body = "payload"});
  EXPECT_EQ(result.status, 201);
  EXPECT_EQ(result.body, "POST /a/b%20c?x=1&y=2 payload v");
  EXPECT_EQ(result.Header("Content-Type"), "text/plain");
  EXPECT_EQ(result.Header("X-Extra"), "1");

  const auto head = SendHttp(server.Port(), {.method = "HEAD", .target = "/h"});
  EXPECT_EQ(head.status, 201);
  EXPECT_TRUE(head.body.empty());
  server.Stop();
}

TEST(HttpServer, AFailingHandlerAnswers500WithoutItsText) {
  HttpServer server(LoopbackOnAnyPort(), [](const Request&) -> Reply { throw std::runtime_error("secret detail"); });
  server.Start();
  const auto result = SendHttp(server.Port(), {.target = "/boom"});
  EXPECT_EQ(result.status, 500);
  EXPECT_TRUE(result.body.empty());
}

TEST(HttpServer, ServesFileReplies) {
  testing::TempFolder folder;
  std::ofstream(folder / "seg.ts") << "0123456789";
  HttpServer server(LoopbackOnAnyPort(), [&](const Request& request) {
    Reply reply;
    reply.content_type = "video/mp2t";
    reply.file = folder / "seg.ts";
    reply.head_only = request.method == "HEAD";
    return reply;
  });
  server.Start();
  const auto result = SendHttp(server.Port(), {.target = "/seg.ts"});
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "0123456789");
  const auto head = SendHttp(server.Port(), {.method = "HEAD", .target = "/seg.ts"});
  EXPECT_EQ(head.Header("Content-Length"), "10");
  EXPECT_TRUE(head.body.empty());
}

// `size` bytes that differ from place to place, so that a byte sent from the wrong offset shows.
std::string ScrambledBytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 2463534242u;
  for (auto& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state);
  }
  return bytes;
}

// Reads from `fd` until `count` bytes have come (or the peer closes, or 10 s pass).
std::string ReadSome(int fd, std::size_t count) {
  std::string got;
  char buffer[65536];
  while (got.size() < count) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10000) <= 0) break;
    const auto n = ::recv(fd, buffer, std::min(sizeof buffer, count - got.size()), 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Closes `fd` with a reset instead of an orderly end, as a killed client or a probe that has
// seen enough does: the server's next write to it fails at once.
void HangUp(int fd) {
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

// A connection to 127.0.0.1:`port` whose receive buffer is small, so that a client that does
// not read holds the server's writes back early.
int ConnectWithSmallWindow(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int size = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendInOneCall(int fd, std::string_view text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// A server that answers every request with `path` by FileReply (ranges and all).
class FileServer {
 public:
  explicit FileServer(std::filesystem::path path)
      : path_(std::move(path)), server_(LoopbackOnAnyPort(), [this](const Request& request) {
          auto reply = FileReply(request, path_, "video/x-matroska");
          if (!reply) return Reply::Status(404);
          reply->head_only = request.method == "HEAD";
          return *reply;
        }) {
    server_.Start();
  }
  int Port() const { return server_.Port(); }
  HttpServer& server() { return server_; }

 private:
  std::filesystem::path path_;
  HttpServer server_;
};

TEST(HttpServerFiles, ClientsThatHangUpAsTheBodyStartsCostOnlyTheirConnection) {
  testing::TempFolder folder;
  const std::string content = ScrambledBytes(4u << 20);
  std::ofstream(folder / "film.mkv", std::ios::binary) << content;
  FileServer files(folder / "film.mkv");

  struct Case {
    std::string_view name;
    std::optional<std::string> range;
    std::size_t read_first;  // bytes of the reply read before hanging up
  };
  const Case kCases[] = {
      {"whole file, at once", std::nullopt, 0},
      {"whole file, after its first byte", std::nullopt, 1},
      {"whole file, a little into the body", std::nullopt, 300000},
      {"open range, at once", "bytes=1000-", 0},
      {"open range, after its first byte", "bytes=1000-", 1},
      {"inner range, after its first byte", "bytes=2000000-3999999", 1},
  };
  for (int round = 0; round < 25; ++round) {
    for (const auto& c : kCases) {
      testing::HttpCall call{.target = "/film.mkv"};
      if (c.range) call.headers.emplace_back("Range", *c.range);
      const int fd = testing::SendAndKeepOpen(files.Port(), call);
      ASSERT_GE(fd, 0) << c.name;
      if (c.read_first > 0) {
        ASSERT_EQ(ReadSome(fd, c.read_first).size(), c.read_first) << c.name;
      }
      HangUp(fd);
    }
  }

  // The server goes on answering, whole and exact.
  const auto whole = SendHttp(files.Port(), {.target = "/film.mkv"});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.Header("Content-Length"), std::to_string(content.size()));
  EXPECT_TRUE(whole.body == content);
  const auto part = SendHttp(files.Port(), {.target = "/film.mkv", .headers = {{"Range", "bytes=1000-2999999"}}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.Header("Content-Range"), "bytes 1000-2999999/" + std::to_string(content.size()));
  EXPECT_TRUE(part.body == content.substr(1000, 2999000));
}

TEST(HttpServerFiles, AFileCutShortWhileSentEndsTheConnection) {
  testing::TempFolder folder;
  const auto path = folder / "growing.ts";
  std::ofstream(path, std::ios::binary) << ScrambledBytes(32u << 20);
  FileServer files(path);
  const int fd = ConnectWithSmallWindow(files.Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendInOneCall(fd, "GET /growing.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_EQ(ReadSome(fd, 65536).size(), 65536u);
  std::filesystem::resize_file(path, 1u << 20);
  // The client reads on: the server cannot give the bytes it announced, so it ends the
  // connection (the client sees the body cut short) instead of leaving the client waiting.
  const auto rest = ReadSome(fd, std::string::npos);
  EXPECT_LT(rest.size(), 32u << 20);
  pollfd ended{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, 0), 1);
  char byte;
  EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);
}

TEST(HttpServerFiles, StoppingLetsGoOfRepliesToClientsThatStoppedReading) {
  testing::TempFolder folder;
  std::ofstream(folder / "film.mkv", std::ios::binary) << ScrambledBytes(16u << 20);
  FileServer files(folder / "film.mkv");
  const int fd = ConnectWithSmallWindow(files.Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendInOneCall(fd, "GET /film.mkv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_EQ(ReadSome(fd, 1).size(), 1u);
  // The client reads no more; the server stops with the reply half sent and leaves nothing
  // behind (the leak checker of the sanitizer build looks).
  files.server().Stop();
  ::close(fd);
}

TEST(HttpServer, AClientThatGoesAwayCancelsItsRequest) {
  std::atomic<bool> started{false}, cancelled{false};
  HttpServer server(LoopbackOnAnyPort(), SlowUntilCancelled(started, cancelled));
  server.Start();
  const int fd = testing::SendAndKeepOpen(server.Port(), {.target = "/slow"});
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 1000 && !started; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(started);
  ::close(fd);
  for (int i = 0; i < 1000 && !cancelled; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(cancelled);
}

TEST(HttpServer, StoppingCancelsRequestsInFlight) {
  std::atomic<bool> started{false}, cancelled{false};
  HttpServer server(LoopbackOnAnyPort(), SlowUntilCancelled(started, cancelled));
  server.Start();
  const int fd = testing::SendAndKeepOpen(server.Port(), {.target = "/slow"});
  for (int i = 0; i < 1000 && !started; ++i) std::this_thread::sleep_for(5ms);
  server.Stop();
  EXPECT_TRUE(cancelled);
  ::close(fd);
}

TEST(HttpServer, APortInUseFailsToStart) {
  HttpServer first(LoopbackOnAnyPort(), [](const Request&) { return Reply::Status(200); });
  first.Start();
  HttpServerOptions options = LoopbackOnAnyPort();
  options.port = first.Port();
  HttpServer second(options, [](const Request&) { return Reply::Status(200); });
  EXPECT_THROW(second.Start(), std::runtime_error);
}

}  // namespace
}  // namespace morvanta::host
