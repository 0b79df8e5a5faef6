#pragma once
// A part of a regular file read piece by piece, for a reply that sends it. The file stays open
// until the part is released, so a file removed or replaced meanwhile is still read whole.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace morvanta::host {

class FilePart {
 public:
  // Opens `path` for the part from `offset`, `length` bytes (the rest of the file when none,
  // or when the file ends sooner); none when it cannot be opened for reading or `offset` lies
  // past its end.
  static std::optional<FilePart> Open(const std::filesystem::path& path, std::uint64_t offset,
                                      std::optional<std::uint64_t> length);

  FilePart(FilePart&& other) noexcept;
  FilePart& operator=(FilePart&& other) noexcept;
  ~FilePart();

  std::uint64_t size() const { return size_; }  // bytes of the part
  std::uint64_t left() const { return left_; }  // bytes of it not read yet

  // Reads the next bytes of the part into the start of `room` and gives their number. 0 once
  // the part is read whole, and also when the file cannot give its next bytes (it was cut
  // short, or reading failed): `left()` is then above 0.
  std::size_t Read(std::span<char> room);

 private:
  FilePart(int fd, std::uint64_t offset, std::uint64_t size) : fd_(fd), next_(offset), size_(size), left_(size) {}
  int fd_ = -1;
  std::uint64_t next_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t left_ = 0;
};

}  // namespace morvanta::host
