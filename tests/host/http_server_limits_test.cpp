// The server adapter under hostile or unlucky clients: bodies over their cap (and clients still
// sending them), connections past the limit, accepts that fail, clients that leave while their
// request waits for a worker.
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host/http_server.h"
#include "loopback_http_client.h"

namespace morvanta::host {
namespace {
using namespace std::chrono_literals;
using testing::ConnectLoopback;
using testing::ReadReply;
using testing::SendHttp;

bool SendText(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What the handler saw of each request.
struct Seen {
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> bodies;  // body, skipped
  void Add(const Request& r) {
    std::lock_guard lock(mutex);
    bodies.emplace_back(r.body, r.body_skipped);
  }
  std::pair<std::string, bool> Last() {
    std::lock_guard lock(mutex);
    return bodies.empty() ? std::pair<std::string, bool>{"(none)", false} : bodies.back();
  }
};

// Bodies up to 10 bytes on "/small", none on "/none", 1000 elsewhere.
HttpServerOptions CappedOptions() {
  HttpServerOptions options;
  options.port = 0;
  options.worker_threads = 2;
  options.body_cap = [](const Request& head) -> std::uint64_t {
    if (head.path == "/small") return 10;
    if (head.path == "/none") return 0;
    return 1000;
  };
  return options;
}

TEST(HttpServerLimits, BodiesOverTheirCapAreNotReadAndTheConnectionCloses) {
  Seen seen;
  HttpServer server(CappedOptions(), [&](const Request& r) {
    seen.Add(r);
    return Reply::Text(r.body_skipped ? 413 : 200, r.body);
  });
  server.Start();
  const int port = server.Port();

  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
    bool skipped;
  };
  const std::string huge = "POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10000000000\r\n\r\n";
  const Case cases[] = {
      {"at the cap", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789", 200, "0123456789", false},
      {"one byte over", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n0123456789A", 413, "", true},
      {"huge length, body still coming", huge + std::string(100000, 'x'), 413, "", true},
      {"no body wanted", "POST /none HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx", 413, "", true},
      {"chunked within the cap", "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n", 200, "0123456789", false},
      {"chunked past the cap", "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "5\r\n01234\r\n6\r\n56789A\r\n0\r\n\r\n", 413, "", true},
      {"chunked, no body wanted", "POST /none HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  "1\r\nx\r\n0\r\n\r\n", 413, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendText(fd, c.request));
    const auto reply = ReadReply(fd, 10s);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(seen.Last(), std::make_pair(c.body, c.skipped));
    if (c.skipped) {
      EXPECT_EQ(reply.Header("Connection"), "close");
    }
    ::close(fd);
  }

  // A request pipelined behind a skipped body is never read as a request of its own.
  seen.bodies.clear();
  const int fd = ConnectLoopback(port);
  ASSERT_TRUE(SendText(fd, "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n"
                           "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(ReadReply(fd, 10s).status, 413);
  ::close(fd);
  EXPECT_EQ(SendHttp(port, {.target = "/after"}).status, 200);
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.bodies.size(), 2u);
}

// Whether the peer has closed `fd` (its end of file, or a reset) within `timeout`.
bool ClosedByPeer(int fd, std::chrono::milliseconds timeout) {
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
  }
}

// A client that writes its whole request before it reads gets the reply that refused it, even
// when the server stopped reading the request long before its end.
TEST(HttpServerLimits, ARefusalReachesAClientThatWritesItsWholeRequestFirst) {
  std::atomic<bool> written{false};
  HttpServer server(CappedOptions(), [&](const Request& r) {
    if (r.path == "/wait")  // answers once the client has written everything
      while (!written) std::this_thread::sleep_for(1ms);
    return Reply::Text(r.body_skipped ? 413 : 200, "answer");
  });
  server.Start();

  const std::string mebibytes(8u << 20, 'x');
  std::string chunks;
  for (std::size_t i = 0; i < 8; ++i) chunks += "100000\r\n" + mebibytes.substr(0, 1u << 20) + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"declared body over the cap",
       "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(mebibytes.size()) + "\r\n\r\n" +
           mebibytes,
       413},
      {"chunked body where none is taken",
       "POST /none HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n", 413},
      {"input that is no request behind one being answered", "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n" + mebibytes,
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    written = false;
    const int fd = ConnectLoopback(server.Port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(SendText(fd, c.request));
    written = true;
    const auto reply = ReadReply(fd, 30s);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, "answer");
    EXPECT_TRUE(ClosedByPeer(fd, 30s));
    ::close(fd);
  }
}

// A refused client that never stops sending keeps its place among the connections while the
// server drops what it sends, holds no worker meanwhile, and is cut off in the end.
TEST(HttpServerLimits, ARefusedClientThatNeverStopsSendingIsCutOffAndHoldsItsPlaceUntilThen) {
  HttpServerOptions options = CappedOptions();
  options.max_connections = 2;
  options.worker_threads = 1;
  HttpServer server(options, [](const Request& r) { return Reply::Status(r.body_skipped ? 413 : 200); });
  server.Start();

  const int endless = ConnectLoopback(server.Port());
  ASSERT_GE(endless, 0);
  ASSERT_TRUE(SendText(endless, "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000000\r\n\r\n"));
  std::atomic<bool> cut_off{false};
  std::thread sender([endless, &cut_off] {
    const std::string piece(64 * 1024, 'x');
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < give_up)
      if (!SendText(endless, piece)) {
        cut_off = true;
        return;
      }
  });
  EXPECT_EQ(ReadReply(endless, 30s).status, 413);
  // The other place is free, and the one worker answers.
  const int idle = ConnectLoopback(server.Port());
  EXPECT_TRUE(SendText(idle, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));  // kept alive
  EXPECT_EQ(ReadReply(idle, 30s).status, 200);
  // With both places taken, a third client waits.
  EXPECT_EQ(SendHttp(server.Port(), {.target = "/health", .timeout = 300ms}).status, 0);
  sender.join();
  EXPECT_TRUE(cut_off);
  ::close(endless);
  ::close(idle);
  EXPECT_EQ(SendHttp(server.Port(), {.target = "/health", .timeout = 30s}).status, 200);
}

TEST(HttpServerLimits, ConnectionsPastTheLimitWaitAndAcceptingGoesOnAfterThem) {
  HttpServerOptions options;
  options.port = 0;
  options.max_connections = 8;
  HttpServer server(options, [](const Request&) { return Reply::Text(200, "ok"); });
  server.Start();

  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(ConnectLoopback(server.Port()));
  // Clients that reset their connection before it is looked at must not keep a slot.
  for (int i = 0; i < 40; ++i) {
    const int fd = ConnectLoopback(server.Port());
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  std::this_thread::sleep_for(200ms);
  // While every slot is taken, a new client waits in the listen queue.
  EXPECT_EQ(SendHttp(server.Port(), {.target = "/health", .timeout = 300ms}).status, 0);
  for (int fd : idle) ::close(fd);
  for (int i = 0; i < 3; ++i) {
    const auto reply = SendHttp(server.Port(), {.target = "/health"});
    EXPECT_EQ(reply.status, 200);
  }
}

// The server runs in a child process whose descriptors run out while clients pile up; once they
// leave, it must answer again.
TEST(HttpServerLimits, AcceptingGoesOnAfterDescriptorsRanOut) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker tests an object's type the first time it meets it by writing
  // the object's memory into a pipe of its own; with every descriptor taken that pipe fails and
  // the checker reports a false type mismatch (in the error category the failed accept names)
  // and halts. The retry itself is exercised by the normal build.
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors of its own";
#endif
  int ports[2];
  ASSERT_EQ(::pipe(ports), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ports[0]);
    HttpServerOptions options;
    options.port = 0;
    options.io_threads = 1;
    options.worker_threads = 1;
    options.max_connections = 10000;  // far above the descriptors there are: accept itself fails
    HttpServer server(options, [](const Request&) { return Reply::Text(200, "ok"); });
    server.Start();
    // Room for a dozen connections beyond what is open now (gaps filled first).
    int open = 0;
    for (int fd = 0; fd < 1024; ++fd)
      if (::fcntl(fd, F_GETFD) != -1) open = fd + 1;
    const rlimit limit{static_cast<rlim_t>(open + 12), static_cast<rlim_t>(open + 12)};
    for (int fd = ::dup(2); fd >= 0; fd = ::dup(2))  // fill the gaps below the highest open descriptor
      if (fd >= open) {
        ::close(fd);
        break;
      }
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const int port = server.Port();
    if (::write(ports[1], &port, sizeof port) != sizeof port) ::_exit(2);
    ::pause();
    ::_exit(0);
  }
  ::close(ports[1]);
  int port = 0;
  ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(ports[0]);

  std::vector<int> idle;
  for (int i = 0; i < 60; ++i) idle.push_back(ConnectLoopback(port));
  std::this_thread::sleep_for(300ms);
  for (int fd : idle) ::close(fd);
  const auto reply = SendHttp(port, {.target = "/health", .timeout = 10s});
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(reply.status, 200);
}

TEST(HttpServerLimits, AClientLeavingWhileItsRequestIsQueuedCancelsIt) {
  HttpServerOptions options;
  options.port = 0;
  options.worker_threads = 1;
  std::atomic<bool> slow_started{false}, release{false};
  std::atomic<int> queued_seen{-1};  // 1: cancelled when it reached the worker
  HttpServer server(options, [&](const Request& r) {
    if (r.path == "/slow") {
      slow_started = true;
      while (!release) std::this_thread::sleep_for(5ms);
    } else {
      queued_seen = r.cancel.stop_requested() ? 1 : 0;
    }
    return Reply::Status(200);
  });
  server.Start();
  const int slow = testing::SendAndKeepOpen(server.Port(), {.target = "/slow"});
  for (int i = 0; i < 1000 && !slow_started; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(slow_started);
  const int queued = testing::SendAndKeepOpen(server.Port(), {.target = "/queued"});
  std::this_thread::sleep_for(100ms);
  ::close(queued);
  std::this_thread::sleep_for(100ms);
  release = true;
  for (int i = 0; i < 1000 && queued_seen < 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(queued_seen, 1);
  ::close(slow);
}

TEST(HttpServerLimits, APortOutsideTheRangeIsRefusedNotWrapped) {
  for (int port : {70000, -1, 65536}) {
    HttpServerOptions options;
    options.port = port;
    HttpServer server(options, [](const Request&) { return Reply::Status(200); });
    EXPECT_THROW(server.Start(), std::runtime_error) << port;
  }
}

}  // namespace
}  // namespace morvanta::host

namespace morvanta::host {
namespace {

TEST(HttpServerLimits, DescriptorsAreBudgetedForWhatAStreamHolds) {
  struct Case {
    std::size_t soft, ceiling, connections, streams;
  };
  const Case cases[] = {
      {1048576, 256, 1048576 - 128 - 256 * 5, 256},  // plenty: the ceiling holds
      {1024, 256, 1024 - 128 - 74 * 5, 74},           // half of the rest for streams, 6 each
      {256, 256, 256 - 128 - 10 * 5, 10},
      {100, 256, 16, 1},  // below the reserve: the least that still serves
  };
  for (const auto& c : cases) {
    const auto budget = BudgetDescriptors(c.soft, c.ceiling);
    EXPECT_EQ(budget.connections, c.connections) << c.soft;
    EXPECT_EQ(budget.streams, c.streams) << c.soft;
    if (c.soft > 128 + 16) {
      EXPECT_LE(budget.connections + budget.streams * 5, c.soft - 128) << c.soft;
    }
  }
}

TEST(HttpServerLimits, TheSoftDescriptorLimitAskedForFollowsThePlatformsRule) {
  constexpr std::uint64_t kOpenMax = 10240;
  struct Case {
    std::uint64_t hard;
    bool unlimited, macos;
    std::uint64_t asked;
  };
  const Case cases[] = {
      {524288, false, false, 524288},  // elsewhere: the hard limit
      {4096, false, true, 4096},       // macOS, a hard limit it accepts
      {0, true, true, kOpenMax},       // macOS refuses an unlimited soft limit
      {1u << 20, false, true, kOpenMax},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SoftLimitToAsk(c.hard, c.unlimited, c.macos, kOpenMax), c.asked) << c.hard << " " << c.macos;
}

}  // namespace
}  // namespace morvanta::host
