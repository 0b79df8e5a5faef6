#pragma once
// The recordings folder: "RADO_RECORDINGS_DIR" pins it, else the user's chosen folder, else a
// folder beside the data or under the user's videos. No folder is created here.
#include <filesystem>
#include <optional>
#include <string_view>

#include "host/app_paths.h"
#include "library/folder_choice.h"

namespace morvanta::library {

class RecordingPaths : public FolderChoice {
 public:
  static constexpr const char* kVariable = "RADO_RECORDINGS_DIR";

  using FolderChoice::FolderChoice;

  // Reads "RADO_RECORDINGS_DIR", "RADO_DATA_DIR" and the user's videos and home folders.
  static RecordingPaths Resolve(const host::AppPaths& paths, std::optional<std::string_view> chosen);

  // The first rule that applies: the variable's full path; `chosen`'s full path; "recordings"
  // in the data folder when "RADO_DATA_DIR" set it; "Morvanta" in the videos folder; "Videos" /
  // "Morvanta" in the home folder; "recordings" in the data folder. Videos and home are passed in
  // (none when the platform does not know them), so each platform's rule is a plain call.
  static std::filesystem::path DirFor(std::optional<std::string_view> variable,
                                      const std::optional<std::filesystem::path>& videos,
                                      const std::optional<std::filesystem::path>& home,
                                      const std::filesystem::path& data_dir, bool data_dir_set,
                                      std::optional<std::string_view> chosen);
};

}  // namespace morvanta::library
