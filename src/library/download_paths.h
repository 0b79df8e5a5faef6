#pragma once
// The downloads folder: "RADO_DOWNLOADS_DIR" pins it, else the user's chosen folder, else
// "downloads" in the data folder. Every download attempt reads `Current` when it starts.
#include <filesystem>
#include <optional>
#include <string_view>

#include "host/app_paths.h"
#include "library/folder_choice.h"

namespace morvanta::library {

class DownloadPaths : public FolderChoice {
 public:
  static constexpr const char* kVariable = "RADO_DOWNLOADS_DIR";

  using FolderChoice::FolderChoice;

  // Reads "RADO_DOWNLOADS_DIR"; start-up passes no chosen folder.
  static DownloadPaths Resolve(const host::AppPaths& paths, std::optional<std::string_view> chosen);

  // The folder used when neither the variable nor the user names one: `data_dir` / "downloads".
  static std::filesystem::path DefaultFolder(const std::filesystem::path& data_dir);
};

}  // namespace morvanta::library
