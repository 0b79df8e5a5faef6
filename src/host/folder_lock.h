#pragma once
// An exclusive advisory lock on a folder, held for the object's life: processes that take it on
// the same folder run one after the other (two starts on one data folder prepare it in turn).
#include <filesystem>

namespace morvanta::host {

class FolderLock {
 public:
  // Waits until the lock is free. Throws std::system_error when the folder cannot be opened.
  explicit FolderLock(const std::filesystem::path& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace morvanta::host
