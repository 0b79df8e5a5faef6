/*
 * Checks how the application's folders are chosen and created, and how the port is read from the
 * command line. DataDirFor and Port get their inputs as arguments, so tables can cover other
 * platforms and environments from one machine. HlsRoot and Resolve run against real folders,
 * because permissions, links and directory creation matter there.
 */
#include "host/app_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_folder.h"

namespace morvanta::host {
namespace {
namespace fs = std::filesystem;
using std::nullopt;

TEST(AppPaths, DataFolderRules) {
  const fs::path home = "/home/ana";
  const fs::path exe = "/opt/app/bin";
  const fs::path cwd = "/work/here";
  struct Case {
    const char* name;
    int platform;
    bool development;
    std::optional<std::string_view> setting, app_data, xdg;
    fs::path expected;
  };
  // The rows fix the order of choice: a non-empty setting, then the development folder, then the
  // platform's own place. An empty setting or XDG value counts as absent, and a variable belonging
  // to another platform is ignored, as in the Windows row that carries /xdg.
  const Case cases[] = {
      {"absolute setting", AppPaths::kLinux, false, "/data/x", nullopt, nullopt, "/data/x"},
      {"relative setting against the working folder", AppPaths::kLinux, false, "rel/d", nullopt, nullopt,
       "/work/here/rel/d"},
      {"empty setting ignored", AppPaths::kLinux, false, "", nullopt, nullopt, "/home/ana/.local/share/morvanta"},
      {"setting wins over development", AppPaths::kLinux, true, "/data/x", nullopt, nullopt, "/data/x"},
      {"development beside the executable", AppPaths::kMacOs, true, nullopt, nullopt, nullopt, "/opt/app/bin/data"},
      {"macOS", AppPaths::kMacOs, false, nullopt, nullopt, nullopt,
       "/home/ana/Library/Application Support/Morvanta"},
      {"Linux with XDG", AppPaths::kLinux, false, nullopt, nullopt, "/xdg", "/xdg/morvanta"},
      {"Linux with empty XDG", AppPaths::kLinux, false, nullopt, nullopt, "", "/home/ana/.local/share/morvanta"},
      {"unknown code is Linux", 7, false, nullopt, "C:/AppData", nullopt, "/home/ana/.local/share/morvanta"},
      {"Windows with APPDATA", AppPaths::kWindows, false, nullopt, "/appdata", nullopt, "/appdata/Morvanta"},
      {"Windows without APPDATA", AppPaths::kWindows, false, nullopt, nullopt, "/xdg",
       "/home/ana/AppData/Roaming/Morvanta"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AppPaths::DataDirFor(c.platform, c.development, c.setting, home, c.app_data, c.xdg, exe, cwd), c.expected)
        << c.name;
}

TEST(CommandLine, PortRules) {
  struct Case {
    std::vector<std::string> arguments;
    int expected;
  };
  // The first --port followed by a readable integer wins, otherwise the fallback 8765. After
  // "--port", "abc" the search goes on and finds 9001. In "--port", "--port", "9002" the second
  // word fails as a value but still counts as an option. The number's range is not checked here,
  // so -1 comes back as it is.
  const Case cases[] = {
      {{}, 8765},
      {{"--port", "9000"}, 9000},
      {{"--port", "abc", "--port", "9001"}, 9001},
      {{"--port"}, 8765},
      {{"x", "--port"}, 8765},
      {{"--port", " 42 "}, 42},
      {{"--port", "+43"}, 43},
      {{"--port", "-1"}, -1},
      {{"--port=9000"}, 8765},
      {{"--PORT", "9000"}, 8765},
      {{"--port", "1.5"}, 8765},
      {{"--port", "99999999999"}, 8765},
      {{"--port", "--port", "9002"}, 9002},
      {{"--port", "9003", "--port", "9004"}, 9003},
  };
  for (const auto& c : cases) {
    std::string joined;
    // Brackets keep argument borders and spaces visible in a failure message, as in [--port][ 42
    // ].
    for (const auto& a : c.arguments) joined += "[" + a + "]";
    EXPECT_EQ(CommandLine::Port(c.arguments, 8765), c.expected) << joined;
  }
}

TEST(AppPaths, HlsRootIsPrivateAndAvoidsASymlinkedSharedFolder) {
  testing::TempFolder temp;
  const fs::path root = AppPaths::HlsRoot(temp.Path());
  EXPECT_EQ(root, temp / "morvanta-hls");
  struct stat info {};
  ASSERT_EQ(::stat(root.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(AppPaths::HlsRoot(temp.Path()), root) << "an existing own folder is reused";

  testing::TempFolder other;
  fs::create_directory(other / "elsewhere");
  // The link leads to a real directory, so a check that followed links would accept it. HlsRoot
  // has to notice the link itself and use the name with the effective user id.
  fs::create_directory_symlink(other / "elsewhere", other / "morvanta-hls");
  const fs::path own = AppPaths::HlsRoot(other.Path());
  EXPECT_EQ(own, other / ("morvanta-hls-" + std::to_string(::geteuid())));
  EXPECT_TRUE(fs::is_directory(own));
  EXPECT_FALSE(fs::is_symlink(own));
}

TEST(AppPaths, ResolveCreatesTheFoldersFromTheEnvironment) {
  testing::TempFolder temp;
  // Neither level exists yet, so Resolve must create the parent as well.
  const auto data = temp / "nested" / "data";
  ::setenv("RADO_DATA_DIR", data.c_str(), 1);
  const AppPaths paths = AppPaths::Resolve();
  ::unsetenv("RADO_DATA_DIR");
  EXPECT_EQ(paths.data_dir, data);
  EXPECT_EQ(paths.db_path, data / "rado.db");
  EXPECT_TRUE(fs::is_directory(paths.data_dir));
  EXPECT_TRUE(fs::is_directory(paths.hls_dir));
  EXPECT_EQ(paths.hls_dir.filename(), std::to_string(::getpid()));
  std::error_code ignored;
  // remove deletes a directory only when it is empty, and with an error code it reports failure
  // without throwing.
  fs::remove(paths.hls_dir, ignored);
}

}  // namespace
}  // namespace morvanta::host
