/*
 * Works out where recordings go from the environment, the home folder and, on Linux, the desktop's
 * own settings file. Resolve gathers these values and hands the constructor the variable's name,
 * the chosen folder and a default. That default is worked out on each call, so the settings file
 * may be read even when another choice wins. The helpers return none for a value they cannot use,
 * which lets the next rule apply.
 */
#include "library/recording_paths.h"

#include <fstream>
#include <string>

namespace morvanta::library {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> KnownFolder(const std::optional<std::string>& value) {
  if (!IsGivenFolder(value)) return std::nullopt;
  return fs::path(*value);
}

// The folder a "user-dirs.dirs" line names: "$HOME/..." or an absolute path in double quotes;
// none for anything else (a relative path, a bare "$HOME", which the desktop uses for "no such
// folder").
std::optional<fs::path> UserDirsValue(std::string_view quoted, const std::optional<fs::path>& home) {
  if (quoted.size() < 2 || quoted.front() != '"') return std::nullopt;
  // The value ends at the next double quote, and whatever follows on the line is ignored.
  const std::size_t end = quoted.find('"', 1);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view value = quoted.substr(1, end - 1);
  constexpr std::string_view kHome = "$HOME";
  if (value.starts_with(kHome)) {
    value.remove_prefix(kHome.size());
    // Refuses "$HOME" and "$HOME/", which name the home folder itself, and names that merely begin
    // alike, such as "$HOMES/x".
    if (!home || value.empty() || value.front() != '/' || value.find_first_not_of('/') == std::string_view::npos)
      return std::nullopt;
    // The leading slash is dropped because joining an absolute path would replace the home folder.
    // With home "/home/u", "$HOME/Videos" gives "/home/u/Videos".
    return (*home / fs::path(std::string(value.substr(1)))).lexically_normal();
  }
  if (value.empty() || value.front() != '/') return std::nullopt;
  return fs::path(std::string(value)).lexically_normal();
}

// The platform's videos folder: "Movies" in the home folder on macOS; on Linux the
// XDG_VIDEOS_DIR the session exports, else the one the desktop wrote into "user-dirs.dirs".
std::optional<fs::path> VideosFolder(const std::optional<fs::path>& home) {
  if (host::AppPaths::CurrentPlatform() == host::AppPaths::kMacOs) {
    if (home) return *home / "Movies";
    return std::nullopt;
  }
  // On other platforms the variable is taken as it stands, with no settings file behind it.
  if (host::AppPaths::CurrentPlatform() != host::AppPaths::kLinux) return KnownFolder(host::EnvironmentValue("XDG_VIDEOS_DIR"));
  return RecordingPaths::LinuxVideosFolder(host::EnvironmentValue("XDG_VIDEOS_DIR"),
                                           host::EnvironmentValue("XDG_CONFIG_HOME"), home);
}
}  // namespace

RecordingPaths RecordingPaths::Resolve(const host::AppPaths& paths, std::optional<std::string_view> chosen) {
  const auto home = KnownFolder(host::EnvironmentValue("HOME"));
  const bool data_dir_set = IsGivenFolder(host::EnvironmentValue("RADO_DATA_DIR"));
  return RecordingPaths(kVariable, chosen, DefaultFolder(VideosFolder(home), home, paths.data_dir, data_dir_set));
}

std::optional<fs::path> RecordingPaths::LinuxVideosFolder(const std::optional<std::string>& variable,
                                                           const std::optional<std::string>& config_home,
                                                           const std::optional<fs::path>& home) {
  // The folder test comes first because the value is dereferenced right after it. A relative path
  // is passed over and the settings file is tried.
  if (IsGivenFolder(variable) && variable->front() == '/') return fs::path(*variable).lexically_normal();
  fs::path config;
  if (IsGivenFolder(config_home) && config_home->front() == '/') {
    config = *config_home;
  } else if (home) {
    config = *home / ".config";
  } else {
    return std::nullopt;
  }
  // A file that cannot be opened needs no check: the first getline fails and the result is none.
  std::ifstream file(config / "user-dirs.dirs");
  std::optional<fs::path> found;
  constexpr std::string_view kKey = "XDG_VIDEOS_DIR=";
  std::string line;
  // The line limit bounds the work on an unexpectedly long file.
  for (int lines = 0; lines < 1000 && std::getline(file, line); ++lines) {
    std::string_view text = line;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    if (!text.starts_with(kKey)) continue;
    // A later unusable line also clears an earlier good one: "$HOME/Videos" followed by "$HOME"
    // ends as none.
    found = UserDirsValue(text.substr(kKey.size()), home);  // the last line naming it counts
  }
  return found;
}

fs::path RecordingPaths::DefaultFolder(const std::optional<fs::path>& videos, const std::optional<fs::path>& home,
                                       const fs::path& data_dir, bool data_dir_set) {
  // Comes before the videos folder so that setting the data folder moves the recordings along with
  // it.
  if (data_dir_set) return data_dir / "recordings";
  // An empty path is treated like none; joined with a name it would give a folder relative to the
  // working directory.
  if (videos && !videos->empty()) return *videos / "Morvanta";
  if (home && !home->empty()) return *home / "Videos" / "Morvanta";
  return data_dir / "recordings";
}

}  // namespace morvanta::library
