#pragma once
// The list of download files this system published, kept in the data folder. It outlives the
// rows (a deleted profile takes its rows with it), so the start-up sweep can delete finished
// files that no row owns any more while never touching a file it did not write.
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace morvanta::library {

class PublishedDownloads {
 public:
  explicit PublishedDownloads(std::filesystem::path file);

  void Add(const std::filesystem::path& published);
  void Remove(const std::filesystem::path& published);
  bool Contains(const std::filesystem::path& published) const;

 private:
  std::set<std::string> Load() const;
  void Save(const std::set<std::string>& paths) const;

  std::filesystem::path file_;
  mutable std::mutex mutex_;
};

}  // namespace morvanta::library
