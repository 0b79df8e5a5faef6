#include "library/download_paths.h"

#include <string>

namespace morvanta::library {

DownloadPaths DownloadPaths::Resolve(const host::AppPaths& paths, std::optional<std::string_view> chosen) {
  const auto variable = host::EnvironmentValue(kVariable);
  const std::optional<std::string_view> from_environment =
      variable ? std::optional<std::string_view>(*variable) : std::nullopt;
  return DownloadPaths(IsGivenFolder(from_environment), DirFor(from_environment, chosen, paths.data_dir));
}

std::filesystem::path DownloadPaths::DirFor(std::optional<std::string_view> from_environment,
                                            std::optional<std::string_view> chosen,
                                            const std::filesystem::path& data_dir) {
  if (IsGivenFolder(from_environment)) return FullFolderPath(*from_environment);
  if (IsGivenFolder(chosen)) return FullFolderPath(*chosen);
  return data_dir / "downloads";
}

}  // namespace morvanta::library
