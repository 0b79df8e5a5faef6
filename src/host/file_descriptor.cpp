/*
 * Closes an owned descriptor at most once and writes a buffer out in as many calls as it takes.
 */
#include "host/file_descriptor.h"

#include <cerrno>
#include <system_error>
#include <unistd.h>

namespace morvanta::host {

bool FileDescriptor::Close() {
  if (fd_ < 0) return true;
  // Forgotten before the close, so the destructor cannot close the same number again, even after a
  // failure.
  return ::close(std::exchange(fd_, -1)) == 0;
}

void WriteAll(int fd, const char* data, std::size_t size, const char* what) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), what);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

}  // namespace morvanta::host
