/*
 * Serves guide bytes through one Read call from either of two backings: a string with a running
 * offset, or a descriptor whose position the system advances. The sign of fd_ picks the backing,
 * below zero meaning the string. An open descriptor has one owning object, which closes it when
 * destroyed or assigned over.
 */
#include "providers/epg_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace morvanta::providers {

EpgFile EpgFile::FromBytes(std::string bytes) {
  EpgFile file;
  file.bytes_ = std::move(bytes);
  return file;
}

EpgFile EpgFile::FromPath(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open the guide file");
  return FromDescriptor(fd);
}

EpgFile EpgFile::FromDescriptor(int fd) {
  EpgFile file;
  file.fd_ = fd;
  return file;
}

// The source keeps -1, so its destructor cannot close the descriptor a second time.
EpgFile::EpgFile(EpgFile&& other) noexcept
    : bytes_(std::move(other.bytes_)), offset_(std::exchange(other.offset_, 0)), fd_(std::exchange(other.fd_, -1)) {}

EpgFile& EpgFile::operator=(EpgFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    bytes_ = std::move(other.bytes_);
    offset_ = std::exchange(other.offset_, 0);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

EpgFile::~EpgFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t EpgFile::Read(std::span<char> buffer) {
  if (fd_ < 0) {
    // With 10 bytes held and offset_ at 8, a 4-byte buffer gets 2, and the next call 0.
    std::size_t count = std::min(buffer.size(), bytes_.size() - offset_);
    std::memcpy(buffer.data(), bytes_.data() + offset_, count);
    offset_ += count;
    return count;
  }
  for (;;) {
    ssize_t count = ::read(fd_, buffer.data(), buffer.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    // EINTR means a signal arrived before any byte was read, so the read is simply repeated.
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "cannot read the guide file");
  }
}

}  // namespace morvanta::providers
