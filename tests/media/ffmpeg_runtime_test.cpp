#include "media/ffmpeg_runtime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "loopback_http_client.h"
#include "media/ffmpeg_error.h"
#include "media/ffmpeg_handles.h"
#include "media/media_inspector.h"
#include "server_process.h"
#include "temp_folder.h"

namespace morvanta::media {
namespace {

using Paths = std::vector<std::string>;

// A pretend machine: the files and folders that exist, and the environment.
struct Machine {
  std::set<std::string> files;
  std::set<std::string> folders;
  std::map<std::string, std::string> environment;

  LibrarySearch Search(int platform, std::string architecture, std::string base, std::string path) const {
    LibrarySearch search;
    search.file_exists = [this](const std::string& p) { return files.count(p) > 0; };
    search.folder_exists = [this](const std::string& p) { return folders.count(p) > 0; };
    search.environment = [this](std::string_view name) -> std::optional<std::string> {
      auto found = environment.find(std::string(name));
      if (found == environment.end()) return std::nullopt;
      return found->second;
    };
    search.search_path = std::move(path);
    search.platform = platform;
    search.architecture = std::move(architecture);
    search.base_folder = std::move(base);
    return search;
  }
};

constexpr int kOnWindows = FFmpegRuntime::kWindows;
constexpr int kOnMac = FFmpegRuntime::kMacOs;
constexpr int kOnLinux = FFmpegRuntime::kLinux;

std::string Avcodec(int platform) { return FFmpegRuntime::LibraryFileName("avcodec", LIBAVCODEC_VERSION_MAJOR, platform); }

TEST(LibrarySearch, NamesPerPlatform) {
  EXPECT_EQ(FFmpegRuntime::LibraryFileName("avcodec", 63, kOnWindows), "avcodec-63.dll");
  EXPECT_EQ(FFmpegRuntime::LibraryFileName("avcodec", 63, kOnMac), "libavcodec.63.dylib");
  EXPECT_EQ(FFmpegRuntime::LibraryFileName("avcodec", 63, kOnLinux), "libavcodec.so.63");
  EXPECT_EQ(FFmpegRuntime::LibraryFileName("avutil", 57, 7), "libavutil.so.57");
  EXPECT_EQ(FFmpegRuntime::MachineDirectory(kOnMac, "arm64"), "macos-arm64");
  EXPECT_EQ(FFmpegRuntime::MachineDirectory(kOnWindows, "x64"), "windows-x64");
  EXPECT_EQ(FFmpegRuntime::MachineDirectory(kOnLinux, "RiscV64"), "linux-riscv64");
  EXPECT_EQ(FFmpegRuntime::MultiarchDirectory("arm64"), "aarch64-linux-gnu");
  EXPECT_EQ(FFmpegRuntime::MultiarchDirectory("x86"), "i386-linux-gnu");
  EXPECT_EQ(FFmpegRuntime::MultiarchDirectory("riscv64"), "");
}

TEST(LibrarySearch, ShippedFoldersBesideAndAboveTheProgramInOrder) {
  EXPECT_EQ(FFmpegRuntime::ShippedDirectories("/opt/app/bin", kOnLinux, "x64"),
            (Paths{"/opt/app/bin/vendor/ffmpeg/linux-x64", "/opt/app/bin/vendor/ffmpeg", "/opt/app/bin/ffmpeg/linux-x64",
                   "/opt/app/bin/ffmpeg", "/opt/app/vendor/ffmpeg/linux-x64", "/opt/app/vendor/ffmpeg",
                   "/opt/app/ffmpeg/linux-x64", "/opt/app/ffmpeg"}));
  EXPECT_EQ(FFmpegRuntime::ShippedDirectories("C:\\Apps\\Player", kOnWindows, "x64")[4],
            "C:\\Apps\\vendor\\ffmpeg\\windows-x64");
}

TEST(LibrarySearch, AddOffersTheLibraryFoldersBesideABinFolderOnce) {
  Paths candidates;
  FFmpegRuntime::Add(candidates, "/usr/bin", kOnLinux, "arm64");
  FFmpegRuntime::Add(candidates, "/usr/bin", kOnLinux, "arm64");
  EXPECT_EQ(candidates, (Paths{"/usr/bin", "/usr/lib", "/usr/lib/aarch64-linux-gnu", "/usr/lib64"}));
  candidates.clear();
  FFmpegRuntime::Add(candidates, "/x/bin/", kOnMac, "arm64");
  EXPECT_EQ(candidates, (Paths{"/x/bin/", "/x/lib"}));
  candidates.clear();
  FFmpegRuntime::Add(candidates, "C:\\ffmpeg\\bin", kOnWindows, "x64");
  EXPECT_EQ(candidates, (Paths{"C:\\ffmpeg\\bin", "C:\\ffmpeg\\lib"}));
  candidates.clear();
  FFmpegRuntime::Add(candidates, "/", kOnLinux, "x64");
  EXPECT_EQ(candidates, (Paths{"/"}));
}

TEST(LibrarySearch, RootFollowsTheSearchOrder) {
  struct Case {
    const char* name;
    Machine machine;
    int platform;
    const char* architecture;
    const char* base;
    const char* path;
    std::string root;
  };
  const std::string mac = Avcodec(kOnMac), linux = Avcodec(kOnLinux), win = Avcodec(kOnWindows);
  const Case cases[] = {
      {"configured folder with a machine subfolder",
       {{"/x/macos-arm64/" + mac, "/x/" + mac}, {"/x", "/x/macos-arm64"}, {{"FFMPEG_PATH", "/x"}}},
       kOnMac, "arm64", "", "", "/x/macos-arm64"},
      {"configured bin folder, library in the lib folder beside it",
       {{"/x/lib/" + mac}, {"/x/bin"}, {{"FFMPEG_PATH", "/x/bin"}}}, kOnMac, "arm64", "", "", "/x/lib"},
      {"configured program file, library in the lib folder beside it",
       {{"/x/bin/ffmpeg", "/x/lib/" + mac}, {}, {{"FFMPEG_PATH", "/x/bin/ffmpeg"}}}, kOnMac, "arm64", "", "", "/x/lib"},
      {"bundled copy above the program wins over the program folder",
       {{"/A/vendor/ffmpeg/macos-arm64/" + mac, "/A/app/" + mac}, {"/A/vendor/ffmpeg/macos-arm64", "/A/vendor/ffmpeg"}, {}},
       kOnMac, "arm64", "/A/app", "", "/A/vendor/ffmpeg/macos-arm64"},
      {"program on the search path, library in the multiarch folder",
       {{"/usr/bin/ffmpeg", "/usr/lib/aarch64-linux-gnu/" + linux}, {}, {}}, kOnLinux, "arm64", "/opt/app", "/usr/bin",
       "/usr/lib/aarch64-linux-gnu"},
      {"relative and empty search-path entries are skipped",
       {{"bin/ffmpeg", "lib/" + linux, "/opt/ff/bin/ffmpeg", "/opt/ff/lib/" + linux}, {}, {}}, kOnLinux, "x64", "",
       "bin::/opt/ff/bin", "/opt/ff/lib"},
      {"macOS fixed folder", {{"/opt/homebrew/bin/ffmpeg", "/opt/homebrew/lib/" + mac}, {}, {}}, kOnMac, "arm64", "", "",
       "/opt/homebrew/lib"},
      {"Windows search path with the program's .exe name",
       {{"C:\\tools\\ff\\bin\\ffmpeg.exe", "C:\\tools\\ff\\bin\\" + win}, {}, {}}, kOnWindows, "x64", "",
       "C:\\Windows;C:\\tools\\ff\\bin", "C:\\tools\\ff\\bin"},
      {"Windows fixed folder", {{"C:\\ffmpeg\\bin\\ffmpeg.exe", "C:\\ffmpeg\\lib\\" + win}, {}, {}}, kOnWindows, "x64", "",
       "", "C:\\ffmpeg\\lib"},
      {"configured folder that does not exist is ignored",
       {{"/usr/bin/ffmpeg", "/usr/lib/x86_64-linux-gnu/" + linux}, {}, {{"FFMPEG_PATH", "/nowhere"}}}, kOnLinux, "x64",
       "", "/usr/bin", "/usr/lib/x86_64-linux-gnu"},
      {"nothing anywhere: the system loader decides", {{"/usr/bin/ffmpeg"}, {"/x"}, {{"FFMPEG_PATH", "/x"}}}, kOnLinux,
       "x64", "/opt/app", "/usr/bin", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FFmpegRuntime::ResolveLibraryRoot(c.machine.Search(c.platform, c.architecture, c.base, c.path)), c.root)
        << c.name;
  }
}

TEST(LibrarySearch, CandidatesInOrder) {
  Machine machine{{"/usr/bin/ffmpeg"}, {"/x", "/opt/app/ffmpeg"}, {{"FFMPEG_PATH", "/x"}}};
  EXPECT_EQ(FFmpegRuntime::CandidateRoots(machine.Search(kOnLinux, "x64", "/opt/app/bin", "/usr/bin")),
            (Paths{"/x", "/lib", "/lib/x86_64-linux-gnu", "/lib64", "/opt/app/ffmpeg", "/opt/app/lib",
                   "/opt/app/lib/x86_64-linux-gnu", "/opt/app/lib64", "/opt/app/bin", "/usr/bin", "/usr/lib",
                   "/usr/lib/x86_64-linux-gnu", "/usr/lib64"}));
  EXPECT_EQ(FFmpegRuntime::LocateCompanion("ffmpeg", "FFMPEG_PATH", machine.Search(kOnLinux, "x64", "", "")), "ffmpeg");
}

TEST(FFmpegRuntime, FailureTextNamesEveryLibraryWithItsMajor) {
  EXPECT_EQ(FFmpegRuntime::Describe(""),
            "FFmpeg shared libraries not found in the loader search path "
            "(avutil 57, avcodec 59, avformat 59, avfilter 8, swresample 4, swscale 6)");
  EXPECT_EQ(FFmpegRuntime::Describe("/opt/ff").substr(0, 44), "FFmpeg shared libraries not found in /opt/ff");
}

TEST(FFmpegRuntime, LoadsFromTheSystemAndRefusesAnEmptyFolder) {
  const FFmpegRuntimeInfo system = FFmpegRuntime::Initialize("", kOnLinux);
  EXPECT_TRUE(system.available) << system.problem;
  EXPECT_FALSE(system.version.empty());
  EXPECT_EQ(system.problem, "");

  testing::TempFolder empty;
  const FFmpegRuntimeInfo missing = FFmpegRuntime::Initialize(empty.Path().string(), kOnLinux);
  EXPECT_FALSE(missing.available);
  EXPECT_EQ(missing.library_root, empty.Path().string());
  EXPECT_EQ(missing.version, "");
  EXPECT_EQ(missing.problem.rfind(FFmpegRuntime::Describe(empty.Path().string()) + ": ", 0), 0u) << missing.problem;
  EXPECT_NE(missing.problem.find("libavutil.so.57"), std::string::npos) << missing.problem;
}

TEST(FFmpegRuntime, ConcurrentCallersShareOneLoad) {
  const FFmpegRuntimeInfo* seen[4] = {};
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &FFmpegRuntime::EnsureInitialized(); });
  for (auto& thread : threads) thread.join();
  for (const auto* info : seen) EXPECT_EQ(info, seen[0]);
  EXPECT_TRUE(seen[0]->available) << seen[0]->problem;
  EXPECT_EQ(&FFmpegRuntime::Api(), FFmpegRuntime::LoadedApi());
}

// Runs `check` in a fresh child process (nothing loaded yet); the test passes when it returns 0.
#define EXPECT_IN_FRESH_PROCESS(check)                                  \
  do {                                                                  \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                     \
    EXPECT_EXIT(std::_Exit((check)()), ::testing::ExitedWithCode(0), ""); \
  } while (0)

// A folder whose libavcodec is not a library at all: the search stops there and loading fails.
std::string BrokenInstall() {
  const std::string folder = "/tmp/morvanta-broken-ffmpeg-" + std::to_string(::getpid());
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/" + Avcodec(kOnLinux)) << "not a library";
  return folder;
}

TEST(FFmpegRuntime, MissingLibrariesFailEveryMediaOperationAndStayMissing) {
  EXPECT_IN_FRESH_PROCESS([] {
    const std::string folder = BrokenInstall();
    ::setenv("FFMPEG_PATH", folder.c_str(), 1);
    int failures = 0;
    const auto& info = FFmpegRuntime::EnsureInitialized();
    if (info.available || info.library_root != folder) ++failures;
    try {
      PacketHandle::Allocate();
      ++failures;
    } catch (const FFmpegException& e) {
      if (e.Error().failure != FFmpegFailure::RuntimeMissing || e.Error().FailureText() != "playback.components_missing" ||
          e.Error().detail != info.problem)
        ++failures;
    }
    FFmpegError error;
    if (MediaInspector::Read("/tmp/any.mkv", MediaInspection::LocalFile(), {}, error) ||
        error.failure != FFmpegFailure::RuntimeMissing)
      ++failures;
    // Installing the libraries afterwards changes nothing until a restart.
    ::unsetenv("FFMPEG_PATH");
    if (FFmpegRuntime::EnsureInitialized().available || FFmpegRuntime::LoadedApi() != nullptr) ++failures;
    std::filesystem::remove_all(folder);
    return failures;
  });
}

TEST(FFmpegRuntime, AnEmptySourceIsRefusedWithoutLoadingAnything) {
  EXPECT_IN_FRESH_PROCESS([] {
    FFmpegError error;
    const bool read = MediaInspector::Read("", MediaInspection::LocalFile(), {}, error).has_value();
    return (read || error.failure != FFmpegFailure::SourceNotFound || FFmpegRuntime::LoadedApi() != nullptr) ? 1 : 0;
  });
}

TEST(FFmpegRuntime, TheServerStartsAndAnswersHealthWithoutUsableLibraries) {
  // The executable does not link FFmpeg at all...
  FILE* pipe = ::popen(("readelf -d '" + std::string(MORVANTA_BINARY) + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string dynamic;
  char chunk[4096];
  while (std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe)) dynamic.append(chunk, got);
  ::pclose(pipe);
  ASSERT_NE(dynamic.find("NEEDED"), std::string::npos);
  for (const char* library : {"libavutil", "libavcodec", "libavformat", "libavfilter", "libswscale", "libswresample"})
    EXPECT_EQ(dynamic.find(library), std::string::npos) << library;

  // ...and with a broken FFmpeg installation configured it still comes up and serves.
  testing::TempFolder data;
  const std::string folder = BrokenInstall();
  const int port = testing::FreeLoopbackPort();
  testing::ServerProcess server({.data_dir = data / "data",
                                 .arguments = {"--port", std::to_string(port)},
                                 .environment = {{"FFMPEG_PATH", folder}}});
  EXPECT_TRUE(server.WaitUntilServing(port));
  EXPECT_EQ(testing::SendHttp(port, {.target = "/health"}).status, 200);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace morvanta::media
