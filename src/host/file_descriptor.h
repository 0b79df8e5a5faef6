#pragma once
// An open file descriptor with one owner, and writing a whole buffer to a descriptor.
#include <cstddef>
#include <utility>

namespace morvanta::host {

class FileDescriptor {
 public:
  // Owns `fd`; a negative value owns nothing.
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  // Closes the descriptor it still owns.
  ~FileDescriptor() { Close(); }

  int get() const { return fd_; }
  // Hands the descriptor over: it is no longer closed here.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor now. True when none was owned or the close succeeded; otherwise errno
  // tells why. Owns nothing afterwards either way.
  bool Close();

 private:
  int fd_;
};

// Writes all `size` bytes at `data` to `fd`, writing again after an interrupted or partial
// write. Throws std::system_error with the failing write's errno and `what` as its message.
void WriteAll(int fd, const char* data, std::size_t size, const char* what);

}  // namespace morvanta::host
