/*
 * Opens a regular file, fixes the part to send against the file's size at that moment, and hands
 * its bytes out in order. Moves leave -1 behind, so one object closes the descriptor. Each read
 * advances the next offset and lowers the remaining count by the same amount.
 */
#include "host/file_part.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace morvanta::host {

std::optional<FilePart> FilePart::Open(const std::filesystem::path& path, std::uint64_t offset,
                                       std::optional<std::uint64_t> length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  // An offset equal to the size passes and gives an empty part; a larger one would make the
  // subtraction below wrap.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || offset > static_cast<std::uint64_t>(info.st_size)) {
    ::close(fd);
    return std::nullopt;
  }
  const std::uint64_t rest = static_cast<std::uint64_t>(info.st_size) - offset;
  // With a file of 1000 bytes, offset 900 and length 500, the part is 100 bytes.
  return FilePart(fd, offset, length ? std::min(*length, rest) : rest);
}

FilePart::FilePart(FilePart&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), next_(other.next_), size_(other.size_), left_(other.left_) {}

FilePart& FilePart::operator=(FilePart&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    next_ = other.next_;
    size_ = other.size_;
    left_ = other.left_;
  }
  return *this;
}

FilePart::~FilePart() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t FilePart::Read(std::span<char> room) {
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), left_));
  std::size_t filled = 0;
  while (filled < want) {
    // The position comes from next_, so the descriptor's own file offset plays no role.
    const auto n = ::pread(fd_, room.data() + filled, want - filled, static_cast<off_t>(next_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the file ends sooner than it did when opened, or cannot be read
    filled += static_cast<std::size_t>(n);
    next_ += static_cast<std::uint64_t>(n);
  }
  left_ -= filled;
  return filled;
}

}  // namespace morvanta::host
