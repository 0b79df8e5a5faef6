/*
 * Holds an flock on the folder's own descriptor, so no lock file is needed and the lock ends with
 * the descriptor.
 */
#include "host/folder_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

namespace morvanta::host {

FolderLock::FolderLock(const std::filesystem::path& folder)
    : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "could not open " + folder.string());
  // A signal may interrupt the wait for another holder; it is then taken up again.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved because close may overwrite errno.
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "could not lock " + folder.string());
  }
}

FolderLock::~FolderLock() { ::close(fd_); }

}  // namespace morvanta::host
