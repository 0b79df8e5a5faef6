// The running binary against hostile local clients and unlucky starts: rebinding Host names,
// descriptor exhaustion, huge unauthenticated bodies, refused bodies still being sent, bad ports.
#include <atomic>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "loopback_http_client.h"
#include "process_status.h"
#include "running_backend.h"
#include "server_process.h"
#include "temp_folder.h"

namespace morvanta::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ProgramHardening, OnlyLoopbackHostNamesAreAnswered) {
  TempFolder temp;
  const int port = FreeLoopbackPort();
  for (bool development : {false, true}) {
    SCOPED_TRACE(development ? "development" : "normal");
    std::map<std::string, std::string> environment;
    if (development) environment["RADO_DEV"] = "1";
    ServerProcess server({.data_dir = temp / "d", .arguments = {"--port", std::to_string(port)},
                          .environment = environment});
    ASSERT_TRUE(server.WaitUntilServing(port));
    const std::string suffix = ":" + std::to_string(port);
    for (const std::string& host : std::vector<std::string>{"rebound.example" + suffix, "rebound.example",
                                                            "127.0.0.1.nip.example"}) {
      const auto refused = SendHttp(port, {.target = "/health", .host = host});
      EXPECT_EQ(refused.status, 403) << host;
      EXPECT_TRUE(refused.body.empty());
      EXPECT_EQ(SendHttp(port, {.target = "/hls/s1/index.m3u8", .host = host}).status, 403) << host;
    }
    for (const auto& host : std::vector<std::optional<std::string>>{"LOCALHOST." + suffix, "[::1]" + suffix,
                                                                    std::nullopt})
      EXPECT_EQ(SendHttp(port, {.target = "/health", .host = host}).status, 200) << host.value_or("(none)");
    EXPECT_EQ(server.Stop(SIGTERM), 0);
  }
}

TEST(ProgramHardening, HealthAnswersAfterMoreClientsThanDescriptors) {
  TempFolder temp;
  const int port = FreeLoopbackPort();
  ServerProcess server({.data_dir = temp / "d", .arguments = {"--port", std::to_string(port)}, .descriptor_limit = 256});
  ASSERT_TRUE(server.WaitUntilServing(port));
  std::vector<int> idle;
  for (int i = 0; i < 400; ++i) idle.push_back(ConnectLoopback(port));
  std::this_thread::sleep_for(500ms);
  for (int fd : idle)
    if (fd >= 0) ::close(fd);
  EXPECT_EQ(SendHttp(port, {.target = "/health", .timeout = 15s}).status, 200);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST(ProgramHardening, HugeUnauthenticatedBodiesAreNotKept) {
  TempFolder temp;
  const int port = FreeLoopbackPort();
  ServerProcess server({.data_dir = temp / "d",
                        .arguments = {"--port", std::to_string(port)},
                        .environment = MeasuredMemoryEnvironment()});
  ASSERT_TRUE(server.WaitUntilServing(port));

  // A declared body that never comes: the refusal arrives at once.
  for (const char* target : {"/api/servers", "/health"}) {
    const int fd = ConnectLoopback(port);
    const std::string head = std::string("POST ") + target +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: 100000000000\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    const auto reply = ReadReply(fd, 10s);
    EXPECT_TRUE(reply.status == 401 || reply.status == 413) << target << " " << reply.status;
    ::close(fd);
  }

  // Twenty clients pushing 250 MiB each at once.
  const long before = ProcessStatusKib("VmRSS", server.Pid());
  std::vector<std::thread> clients;
  for (int i = 0; i < 20; ++i)
    clients.emplace_back([port] {
      const int fd = ConnectLoopback(port);
      const std::uint64_t size = 250ull << 20;
      const std::string head = "POST /api/servers HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                               "Content-Length: " + std::to_string(size) + "\r\n\r\n";
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      const std::string piece(1 << 20, 'x');
      for (std::uint64_t sent = 0; sent < size; sent += piece.size())
        if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) break;
      ::close(fd);
    });
  for (auto& c : clients) c.join();
  const long peak = ProcessStatusKib("VmHWM", server.Pid());
  EXPECT_LT(peak - before, 32 * 1024) << "before " << before << " KiB, peak " << peak << " KiB";
  EXPECT_EQ(SendHttp(port, {.target = "/health"}).status, 200);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// A client that writes its whole request before it reads (as many HTTP stacks do) gets the
// refusal of a body over its route's limit, however much of the body is still on its way.
TEST(ProgramHardening, ABodyOverItsLimitIsRefusedToAClientThatWritesItWholeFirst) {
  RunningBackend backend;
  for (const std::size_t size : {2u << 20, 8u << 20}) {
    const std::string body(size, 'x');
    int answered = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
      const auto reply = SendHttp(backend.port(), {.method = "POST",
                                                   .target = "/api/m3u/import-url",
                                                   .headers = {{"X-RADO-Token", backend.token()},
                                                               {"Content-Type", "application/json"}},
                                                   .body = body,
                                                   .timeout = 30s});
      answered += reply.status == 413;
    }
    EXPECT_EQ(answered, 20) << size << " bytes";
  }

  // A client that never stops sending gets the refusal too, and is cut off in the end.
  const int fd = ConnectLoopback(backend.port());
  ASSERT_GE(fd, 0);
  const std::string head = "POST /api/m3u/import-url HTTP/1.1\r\nHost: 127.0.0.1\r\nX-RADO-Token: " +
                           backend.token() + "\r\nContent-Type: application/json\r\nContent-Length: 1000000000000\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::atomic<bool> cut_off{false};
  std::thread sender([fd, &cut_off] {
    const std::string piece(64 * 1024, 'x');
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) {
        cut_off = true;
        return;
      }
    }
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadReply(fd, 30s).status, 413);
  sender.join();
  EXPECT_TRUE(cut_off);
  // The server lingers a few seconds; the margin is for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  ::close(fd);
  EXPECT_EQ(backend.Get("/health").status, 200);
}

TEST(ProgramHardening, TwoFirstStartsAtOnceServeTheTokenInTheFile) {
  for (int round = 0; round < 3; ++round) {
    TempFolder temp;
    const fs::path data = temp / "new";
    const int ports[2] = {FreeLoopbackPort(), FreeLoopbackPort()};
    ServerProcess first({.data_dir = data, .arguments = {"--port", std::to_string(ports[0])}, .merge_stderr = true});
    ServerProcess second({.data_dir = data, .arguments = {"--port", std::to_string(ports[1])}, .merge_stderr = true});
    auto lines = [](ServerProcess& server) {
      std::string all;
      for (const auto& line : server.Lines()) all += line + "\n";
      return all;
    };
    ASSERT_TRUE(first.WaitUntilServing(ports[0])) << lines(first);
    ASSERT_TRUE(second.WaitUntilServing(ports[1])) << lines(second);
    std::ifstream file(data / "api_token", std::ios::binary);
    const std::string token((std::istreambuf_iterator<char>(file)), {});
    for (int port : ports)
      EXPECT_EQ(SendHttp(port, {.target = "/api/nothing", .headers = {{"X-RADO-Token", token}}}).status, 404)
          << "round " << round;
    EXPECT_EQ(first.Stop(SIGTERM), 0);
    EXPECT_EQ(second.Stop(SIGTERM), 0);
  }
}

TEST(ProgramHardening, ADamagedDatabaseEndsStartUpNamingTheFileAndIsLeftAlone) {
  TempFolder temp;
  fs::create_directories(temp / "d");
  const std::string garbage(8192, '\x5a');
  std::ofstream(temp / "d" / "rado.db", std::ios::binary) << garbage;
  ServerProcess server({.data_dir = temp / "d", .arguments = {"--port", std::to_string(FreeLoopbackPort())},
                        .merge_stderr = true});
  const auto line = server.WaitForLine("[startup] failed");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "[startup] failed: " + (temp / "d" / "rado.db").string() + ": file is not a database");
  EXPECT_EQ(server.Stop(SIGTERM), 1);
  std::ifstream kept(temp / "d" / "rado.db", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), garbage);
}

TEST(ProgramHardening, APortOutsideTheRangeEndsStartUpNamingIt) {
  TempFolder temp;
  for (const char* port : {"70000", "-1"}) {
    ServerProcess server({.data_dir = temp / "d", .arguments = {"--port", port}, .merge_stderr = true});
    const auto line = server.WaitForLine("[startup] failed");
    ASSERT_TRUE(line) << port;
    EXPECT_NE(line->find(port), std::string::npos) << *line;
    EXPECT_FALSE(server.WaitForLine("[startup] Listening", 100ms));
    EXPECT_EQ(server.Stop(SIGTERM), 1);
  }
}

}  // namespace
}  // namespace morvanta::testing
