#pragma once
// Where the data lives, where this process's HLS output goes, and which port it listens on.
// Fixed at start-up; the resolution rules are pure functions so every platform's rule is testable.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvanta::host {

struct AppPaths {
  std::filesystem::path data_dir;  // DataDir
  std::filesystem::path db_path;   // DbPath: data_dir / "rado.db"
  std::filesystem::path hls_dir;   // HlsDir: <temp>/morvanta-hls/<pid>
  bool operator==(const AppPaths&) const = default;

  static constexpr int kWindows = 0;
  static constexpr int kMacOs = 1;
  static constexpr int kLinux = 2;

  // Reads the environment, creates the data folder and the HLS folder, and returns the paths.
  // Throws std::runtime_error when a folder cannot be created.
  static AppPaths Resolve();

  // The data folder for the given platform and settings; pure, creates nothing.
  // `executable_dir` is used in development mode; `cwd` makes a relative setting absolute.
  static std::filesystem::path DataDirFor(int platform, bool development,
                                          std::optional<std::string_view> data_dir_setting,
                                          const std::filesystem::path& home,
                                          std::optional<std::string_view> app_data,
                                          std::optional<std::string_view> xdg_data_home,
                                          const std::filesystem::path& executable_dir,
                                          const std::filesystem::path& cwd);

  static int CurrentPlatform();

  // The parent of every process's HLS folder: <temp>/morvanta-hls, or <temp>/morvanta-hls-<uid>
  // when the shared one is a symlink or belongs to another user. Created owner-only.
  static std::filesystem::path HlsRoot(const std::filesystem::path& temp_dir);
};

struct ListenPort {
  int value = 8765;
  bool operator==(const ListenPort&) const = default;
};

class CommandLine {
 public:
  // The value after the first "--port" that reads as a 32-bit integer (blanks and a sign
  // allowed), else `fallback`.
  static int Port(const std::vector<std::string>& arguments, int fallback);
};

// True when the variable is present and not empty.
bool EnvironmentFlag(const char* name);
// The variable's value, or none when it is absent.
std::optional<std::string> EnvironmentValue(const char* name);

}  // namespace morvanta::host
