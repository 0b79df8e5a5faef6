// The whole process: start-up, the pipeline over a real socket, and shutdown on a signal.
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "loopback_http_client.h"
#include "server_process.h"
#include "temp_folder.h"

namespace morvanta::testing {
namespace {
namespace fs = std::filesystem;

unsigned Mode(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(Program, FirstStartServesHealthGuardsTheRestAndStopsOnSigterm) {
  TempFolder temp;
  const fs::path data = temp / "fresh" / "data";
  const int port = FreeLoopbackPort();
  ServerProcess server({.data_dir = data,
                        .arguments = {"--port", std::to_string(port)},
                        .environment = {{"MORVANTA_INSTANCE", "blue"}}});
  ASSERT_TRUE(server.WaitForLine("[startup] Listening on ")) << "server did not come up";
  ASSERT_TRUE(server.WaitUntilServing(port));
  EXPECT_TRUE(server.WaitForLine("[startup] API token file: " + (data / "api_token").string()));
  EXPECT_TRUE(server.WaitForLine("[startup] Database: " + (data / "rado.db").string()));
  EXPECT_TRUE(server.WaitForLine("[startup] Listening on http://127.0.0.1:" + std::to_string(port)));

  std::ifstream token_file(data / "api_token", std::ios::binary);
  const std::string token((std::istreambuf_iterator<char>(token_file)), {});
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(Mode(data / "api_token"), 0600u);

  // Reachable only on the IPv4 loopback address.
  EXPECT_EQ(ListeningAddresses(port), std::vector<std::string>{"0100007F"});

  const auto health = SendHttp(port, {.target = "/health"});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","version":"1.0.0","instance":"blue"})");
  EXPECT_EQ(health.Header("Content-Type"), "application/json; charset=utf-8");

  const auto refused = SendHttp(port, {.target = "/api/nothing"});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "Missing or invalid application token");

  const auto missing = SendHttp(port, {.target = "/api/nothing", .headers = {{"X-RADO-Token", token}}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.body.empty());

  const auto preflight = SendHttp(port, {.method = "OPTIONS",
                                         .target = "/api/servers",
                                         .headers = {{"Origin", "http://localhost:5174"},
                                                     {"Access-Control-Request-Method", "PUT"}}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), "http://localhost:5174");

  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// A front end connects as soon as it reads the listening line: the socket must accept by then.
TEST(Program, TheListeningLineComesOnlyOnceTheSocketAccepts) {
  TempFolder temp;
  for (int start = 0; start < 20; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    bool accepted = false, printed = false;
    // A port that a test beside this one takes first ends the start without the line: another port.
    for (int attempt = 0; attempt < 3 && !printed; ++attempt) {
      const int port = FreeLoopbackPort();
      ServerProcess server({.data_dir = temp / "d", .arguments = {"--port", std::to_string(port)}});
      printed = server.WaitForLine("[startup] Listening on ", std::chrono::seconds(30)).has_value();
      if (!printed) continue;
      const int fd = ConnectLoopback(port);
      accepted = fd >= 0;
      if (fd >= 0) ::close(fd);
      EXPECT_EQ(server.Stop(SIGTERM), 0);
    }
    ASSERT_TRUE(printed);
    ASSERT_TRUE(accepted);
  }
}

TEST(Program, AnUnreadablePortFallsBackAndSigintStops) {
  TempFolder temp;
  // "--port abc" is skipped; the next pair gives the port.
  const int port = FreeLoopbackPort();
  ServerProcess server({.data_dir = temp / "d", .arguments = {"--port", "abc", "--port", std::to_string(port)}});
  ASSERT_TRUE(server.WaitForLine("[startup] Listening on http://127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(server.WaitUntilServing(port));
  EXPECT_EQ(SendHttp(port, {.target = "/health"}).status, 200);
  EXPECT_EQ(server.Stop(SIGINT), 0);
}

TEST(Program, ServesTheHlsFolderOfThisProcess) {
  TempFolder temp;
  const int port = FreeLoopbackPort();
  ServerProcess server({.data_dir = temp / "d", .arguments = {"--port", std::to_string(port)}});
  ASSERT_TRUE(server.WaitForLine("[startup] Listening on "));
  ASSERT_TRUE(server.WaitUntilServing(port));
  const fs::path hls = fs::temp_directory_path() / "morvanta-hls" / std::to_string(server.Pid());
  fs::path root = fs::exists(hls) ? hls
                                  : fs::temp_directory_path() / ("morvanta-hls-" + std::to_string(::geteuid())) /
                                        std::to_string(server.Pid());
  ASSERT_TRUE(fs::is_directory(root));
  fs::create_directories(root / "s1");
  std::ofstream(root / "s1" / "index.m3u8") << "#EXTM3U\n";
  const auto playlist = SendHttp(port, {.target = "/hls/s1/index.m3u8"});
  EXPECT_EQ(playlist.status, 200);
  EXPECT_EQ(playlist.body, "#EXTM3U\n");
  EXPECT_EQ(playlist.Header("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(SendHttp(port, {.target = "/hls/s1/missing.ts"}).status, 404);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  fs::remove_all(root);
}

}  // namespace
}  // namespace morvanta::testing
