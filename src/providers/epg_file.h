#pragma once
// The bytes of a guide file as they were received, held in memory or in an open file, read once
// from the start. Large guides are kept in a file so that reading them needs little memory.
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

namespace morvanta::providers {

class EpgFile {
 public:
  // A file over `bytes`.
  static EpgFile FromBytes(std::string bytes);
  // The file at `path`, opened for reading; throws std::system_error when it cannot be opened.
  static EpgFile FromPath(const std::filesystem::path& path);
  // Takes ownership of the open descriptor `fd` and reads from its current position.
  static EpgFile FromDescriptor(int fd);

  EpgFile(EpgFile&& other) noexcept;
  EpgFile& operator=(EpgFile&& other) noexcept;
  EpgFile(const EpgFile&) = delete;
  EpgFile& operator=(const EpgFile&) = delete;
  ~EpgFile();

  // Copies up to buffer.size() further bytes into `buffer`; 0 at the end. Throws std::system_error
  // when the file cannot be read.
  std::size_t Read(std::span<char> buffer);

 private:
  EpgFile() = default;
  std::string bytes_;
  std::size_t offset_ = 0;
  int fd_ = -1;
};

}  // namespace morvanta::providers
