/*
 * Carries the folder settings into the two live folder holders and tests whether a typed folder
 * can be written to. One Apply reads the stored settings and sets both holders; the other touches
 * only the folders whose keys it is given. CanBeUsed finds its answer by doing the work: it
 * creates the folder, then makes and removes a file in it.
 */
#include "library/chosen_folders.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "data/preferences.h"

namespace morvanta::library {
namespace {

constexpr const char* kDownloadsKey = "downloads_dir";
constexpr const char* kRecordingsKey = "recordings_dir";

// The member's text; "" when it is absent or null.
std::string MemberText(const data::Json& settings, const char* key) {
  const auto found = settings.find(key);
  return data::Preferences::Text(found == settings.end() ? nullptr : &*found);
}

// O_EXCL makes this fail with EEXIST when the name is taken, even by a link, so success means the
// file is new.
int CreateTestFile(const std::filesystem::path& file) {
  return ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

void ChosenFolders::Apply(const data::Database& database, DownloadPaths& downloads, RecordingPaths& recordings,
                          std::stop_token stop) {
  const auto settings = data::Preferences::Read(database, std::move(stop));
  downloads.KeepIn(MemberText(settings, kDownloadsKey));
  recordings.KeepIn(MemberText(settings, kRecordingsKey));
}

void ChosenFolders::Apply(const data::Json& settings, DownloadPaths& downloads, RecordingPaths& recordings) {
  if (!settings.is_object()) return;
  if (settings.contains(kDownloadsKey)) downloads.KeepIn(MemberText(settings, kDownloadsKey));
  if (settings.contains(kRecordingsKey)) recordings.KeepIn(MemberText(settings, kRecordingsKey));
}

bool ChosenFolders::CanBeUsed(std::string_view path) {
  if (IsBlankFolder(path)) return true;
  // The system calls end a path at its first NUL, so a shorter path than the typed one would be
  // tested.
  if (path.find('\0') != std::string_view::npos) return false;
  const auto folder = FullFolderPath(path);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error || !std::filesystem::is_directory(folder, error)) return false;
  const auto file = folder / kWriteTestFile;
  int fd = CreateTestFile(file);
  if (fd < 0 && errno == EEXIST) {
    // Whatever holds the name (a stale test file or a planted link) goes; unlink never follows.
    if (::unlink(file.c_str()) != 0) return false;
    // Tried once more only; if the name is taken again by then, the answer is false.
    fd = CreateTestFile(file);
  }
  if (fd < 0) return false;
  ::close(fd);
  return ::unlink(file.c_str()) == 0;
}

}  // namespace morvanta::library
