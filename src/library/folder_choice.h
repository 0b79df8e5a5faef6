#pragma once
// A live media folder: the default fixed at start-up, the folder in use replaced as one value
// by the user's choice, and pinned for good when an environment variable named it. The
// downloads and recordings holders are this one shape, each with its variable and default.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace morvanta::library {

// True for empty text and text of white space only.
bool IsBlankFolder(std::string_view folder);
// True when `folder` is present and not blank.
bool IsGivenFolder(const std::optional<std::string_view>& folder);

// `folder` made absolute against the working folder, with "." and ".." resolved lexically and
// without a final separator ("/a/./b/" gives "/a/b").
std::filesystem::path FullFolderPath(std::string_view folder);
// `folder` without its final separator(s); the root stays as it is.
std::filesystem::path WithoutFinalSeparator(std::filesystem::path folder);
// True when the two paths name the same folder as written: "." segments, ".." segments and
// final separators do not count. Links are not followed.
bool SameFolder(const std::filesystem::path& a, const std::filesystem::path& b);

class FolderChoice {
 public:
  // The default is kept in its plain form (see WithoutFinalSeparator).
  FolderChoice(bool fixed, std::filesystem::path default_folder);
  FolderChoice(const FolderChoice& other);
  FolderChoice& operator=(const FolderChoice& other);

  bool Fixed() const { return fixed_; }
  const std::filesystem::path& Default() const { return default_; }
  // The folder in use; a reader sees either the folder before or after a concurrent `KeepIn`.
  std::filesystem::path Current() const;

  // Nothing while fixed; else the default for a blank folder, the folder's full path otherwise.
  void KeepIn(std::optional<std::string_view> folder);

  // The folder a holder starts in: the full path of `pinned` (the environment's folder) when it
  // is not blank, else of `chosen` when not blank, else `fallback`. Pure apart from the working
  // folder used for relative texts.
  static std::filesystem::path StartFolder(std::optional<std::string_view> pinned,
                                           std::optional<std::string_view> chosen,
                                           const std::filesystem::path& fallback);

 protected:
  // For the holders' `Resolve`: fixed to the folder the environment variable `variable` names,
  // when it names one; else starting in `chosen` or `fallback` (see StartFolder). Reads only
  // that variable.
  FolderChoice(const char* variable, std::optional<std::string_view> chosen, const std::filesystem::path& fallback);

 private:
  FolderChoice(const std::optional<std::string>& pinned, std::optional<std::string_view> chosen,
               const std::filesystem::path& fallback);

  bool fixed_;
  std::filesystem::path default_;
  mutable std::mutex mutex_;
  std::filesystem::path current_;
};

}  // namespace morvanta::library
