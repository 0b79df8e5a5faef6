#include "host/http_server.h"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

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
