/*
 * Builds the downloads folder holder from the variable's name, the chosen folder and a default
 * under the data folder.
 */
#include "library/download_paths.h"

namespace morvanta::library {

DownloadPaths DownloadPaths::Resolve(const host::AppPaths& paths, std::optional<std::string_view> chosen) {
  return DownloadPaths(kVariable, chosen, DefaultFolder(paths.data_dir));
}

std::filesystem::path DownloadPaths::DefaultFolder(const std::filesystem::path& data_dir) {
  return data_dir / "downloads";
}

}  // namespace morvanta::library
