// The session reaper in the running back end: at start it removes the HLS folders of processes
// that have gone and leaves those of running ones; at shutdown its own HLS folder is left empty.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "host/app_paths.h"
#include "support/loopback_http_client.h"
#include "support/server_process.h"
#include "support/temp_folder.h"

namespace morvanta::live {
namespace {

namespace fs = std::filesystem;

TEST(RemuxReaperProcess, StartPurgesDeadInstancesAndShutdownEmptiesTheHlsFolder) {
  const fs::path root = host::AppPaths::HlsRoot(fs::temp_directory_path());
  // A process that has ended and been reaped: its number is free.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  const fs::path dead = root / std::to_string(child);
  const fs::path running = root / std::to_string(::getpid());  // this test process runs
  for (const auto& folder : {dead / "old", running}) fs::create_directories(folder);

  testing::TempFolder temp;
  const int port = testing::FreeLoopbackPort();
  testing::ServerProcess server({.data_dir = temp / "d", .arguments = {"--port", std::to_string(port)}});
  ASSERT_TRUE(server.WaitUntilServing(port));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(running));

  const fs::path own = root / std::to_string(server.Pid());
  ASSERT_TRUE(fs::is_directory(own));
  fs::create_directories(own / "0123456789");
  std::ofstream(own / "0123456789" / "stream.m3u8") << "#EXTM3U\n";
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  EXPECT_TRUE(fs::is_directory(own));
  EXPECT_TRUE(fs::is_empty(own));
  fs::remove_all(own);
  fs::remove_all(running);
}

}  // namespace
}  // namespace morvanta::live
