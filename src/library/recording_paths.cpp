#include "library/recording_paths.h"

#include <string>

namespace morvanta::library {
namespace fs = std::filesystem;

namespace {

std::optional<std::string_view> View(const std::optional<std::string>& value) {
  return value ? std::optional<std::string_view>(*value) : std::nullopt;
}

std::optional<fs::path> KnownFolder(const std::optional<std::string>& value) {
  if (!IsGivenFolder(View(value))) return std::nullopt;
  return fs::path(*value);
}

// The platform's videos folder: "Movies" in the home folder on macOS; on Linux the
// XDG_VIDEOS_DIR the session exports, when it does.
std::optional<fs::path> VideosFolder(const std::optional<fs::path>& home) {
  if (host::AppPaths::CurrentPlatform() == host::AppPaths::kMacOs && home) return *home / "Movies";
  return KnownFolder(host::EnvironmentValue("XDG_VIDEOS_DIR"));
}
}  // namespace

RecordingPaths RecordingPaths::Resolve(const host::AppPaths& paths, std::optional<std::string_view> chosen) {
  const auto variable = host::EnvironmentValue(kVariable);
  const auto home = KnownFolder(host::EnvironmentValue("HOME"));
  const bool data_dir_set = IsGivenFolder(View(host::EnvironmentValue("RADO_DATA_DIR")));
  return RecordingPaths(IsGivenFolder(View(variable)),
                        DirFor(View(variable), VideosFolder(home), home, paths.data_dir, data_dir_set, chosen));
}

fs::path RecordingPaths::DirFor(std::optional<std::string_view> variable, const std::optional<fs::path>& videos,
                                const std::optional<fs::path>& home, const fs::path& data_dir, bool data_dir_set,
                                std::optional<std::string_view> chosen) {
  if (IsGivenFolder(variable)) return FullFolderPath(*variable);
  if (IsGivenFolder(chosen)) return FullFolderPath(*chosen);
  if (data_dir_set) return data_dir / "recordings";
  if (videos && !videos->empty()) return *videos / "Morvanta";
  if (home && !home->empty()) return *home / "Videos" / "Morvanta";
  return data_dir / "recordings";
}

}  // namespace morvanta::library
