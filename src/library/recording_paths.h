#pragma once
// The recordings folder: "RADO_RECORDINGS_DIR" pins it, else the user's chosen folder, else a
// folder beside the data or under the user's videos. No folder is created here.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/app_paths.h"
#include "library/folder_choice.h"

namespace morvanta::library {

class RecordingPaths : public FolderChoice {
 public:
  static constexpr const char* kVariable = "RADO_RECORDINGS_DIR";

  using FolderChoice::FolderChoice;

  // Reads "RADO_RECORDINGS_DIR", "RADO_DATA_DIR" and the user's videos and home folders;
  // start-up passes no chosen folder.
  static RecordingPaths Resolve(const host::AppPaths& paths, std::optional<std::string_view> chosen);

  // The folder used when neither the variable nor the user names one, by the first rule that
  // applies: "recordings" in the data folder when "RADO_DATA_DIR" set it; "Morvanta" in the
  // videos folder; "Videos" / "Morvanta" in the home folder; "recordings" in the data folder.
  // Videos and home are passed in (none when the platform does not know them), so each
  // platform's rule is a plain call.
  static std::filesystem::path DefaultFolder(const std::optional<std::filesystem::path>& videos,
                                             const std::optional<std::filesystem::path>& home,
                                             const std::filesystem::path& data_dir, bool data_dir_set);

  // The user's videos folder on Linux: `variable` (XDG_VIDEOS_DIR) when it is an absolute path;
  // else the XDG_VIDEOS_DIR line of "user-dirs.dirs" in `config_home` (XDG_CONFIG_HOME, when
  // absolute) or in `home`/.config, as desktops write it ("$HOME/Videos" or an absolute path in
  // double quotes); none when neither names one. Reads only that file.
  static std::optional<std::filesystem::path> LinuxVideosFolder(const std::optional<std::string>& variable,
                                                                const std::optional<std::string>& config_home,
                                                                const std::optional<std::filesystem::path>& home);
};

}  // namespace morvanta::library
