/*
 * Holds a folder setting that can be replaced while other threads read it, with the helpers that
 * bring folder text into one plain form. A holder settles its start folder once through
 * StartFolder and keeps it as both the default and the folder in use. After that KeepIn swaps the
 * folder in use and Current hands out copies of it, both under the mutex.
 */
#include "library/folder_choice.h"

#include <utility>

#include "host/app_paths.h"
#include "host/http_client_text.h"

namespace morvanta::library {

bool IsBlankFolder(std::string_view folder) { return host::TrimWhiteSpace(folder).empty(); }

bool IsGivenFolder(const std::optional<std::string_view>& folder) { return folder && !IsBlankFolder(*folder); }

std::filesystem::path FullFolderPath(std::string_view folder) {
  std::error_code error;
  auto full = std::filesystem::absolute(std::filesystem::path(std::string(folder)), error);
  // If the absolute path cannot be worked out, the text is used as written, so a relative folder
  // stays relative.
  if (error) full = std::filesystem::path(std::string(folder));
  return WithoutFinalSeparator(full.lexically_normal());
}

std::filesystem::path WithoutFinalSeparator(std::filesystem::path folder) {
  // "/a/b/" names the folder "/a/b"; the root keeps its one separator.
  while (!folder.empty() && !folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  return folder;
}

// "/a/b/../c/" and "/a/c" compare equal; the disk is not consulted.
bool SameFolder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return WithoutFinalSeparator(a.lexically_normal()) == WithoutFinalSeparator(b.lexically_normal());
}

// current_ copies default_, which relies on the header declaring default_ first.
FolderChoice::FolderChoice(bool fixed, std::filesystem::path default_folder)
    : fixed_(fixed), default_(WithoutFinalSeparator(default_folder.lexically_normal())), current_(default_) {}

FolderChoice::FolderChoice(const char* variable, std::optional<std::string_view> chosen,
                           const std::filesystem::path& fallback)
    : FolderChoice(host::EnvironmentValue(variable), chosen, fallback) {}

// A variable holding only white space does not pin the holder.
FolderChoice::FolderChoice(const std::optional<std::string>& pinned, std::optional<std::string_view> chosen,
                           const std::filesystem::path& fallback)
    : FolderChoice(IsGivenFolder(pinned), StartFolder(pinned, chosen, fallback)) {}

FolderChoice::FolderChoice(const FolderChoice& other)
    : fixed_(other.fixed_), default_(other.default_), current_(other.Current()) {}

FolderChoice& FolderChoice::operator=(const FolderChoice& other) {
  if (this == &other) return *this;
  // Read before taking our own lock: the two mutexes are not held together, so a = b and b = a on
  // two threads cannot deadlock.
  auto current = other.Current();
  std::lock_guard lock(mutex_);
  fixed_ = other.fixed_;
  default_ = other.default_;
  current_ = std::move(current);
  return *this;
}

std::filesystem::path FolderChoice::Current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void FolderChoice::KeepIn(std::optional<std::string_view> folder) {
  if (fixed_) return;
  auto next = !folder || IsBlankFolder(*folder) ? default_ : FullFolderPath(*folder);
  std::lock_guard lock(mutex_);
  current_ = std::move(next);
}

std::filesystem::path FolderChoice::StartFolder(std::optional<std::string_view> pinned,
                                                std::optional<std::string_view> chosen,
                                                const std::filesystem::path& fallback) {
  if (IsGivenFolder(pinned)) return FullFolderPath(*pinned);
  if (IsGivenFolder(chosen)) return FullFolderPath(*chosen);
  return fallback;
}

}  // namespace morvanta::library
