/*
 * Keeps a set of file paths as a JSON array of strings in one private file. No copy stays in
 * memory: each public call takes the mutex, reads the whole list and, for a change, writes the
 * whole list back. Load and Save take no lock themselves, so the caller must hold the mutex. File
 * errors are logged and not passed on.
 */
#include "library/published_downloads.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "host/log.h"
#include "host/private_file.h"

namespace morvanta::library {

namespace {
// Paths are kept and compared in one written form: "/a/./b" and "/a//b" are "/a/b".
std::string Plain(const std::filesystem::path& path) { return path.lexically_normal().string(); }
}  // namespace

PublishedDownloads::PublishedDownloads(std::filesystem::path file) : file_(std::move(file)) {}

void PublishedDownloads::Add(const std::filesystem::path& published) {
  std::lock_guard lock(mutex_);
  auto paths = Load();
  // A path already listed leaves the file untouched.
  if (paths.insert(Plain(published)).second) Save(paths);
}

void PublishedDownloads::Remove(const std::filesystem::path& published) {
  std::lock_guard lock(mutex_);
  auto paths = Load();
  if (paths.erase(Plain(published)) > 0) Save(paths);
}

bool PublishedDownloads::Contains(const std::filesystem::path& published) const {
  std::lock_guard lock(mutex_);
  return Load().contains(Plain(published));
}

// An unreadable list counts as empty: then no finished file is ever deleted by the sweep.
std::set<std::string> PublishedDownloads::Load() const {
  std::set<std::string> paths;
  try {
    const auto text = host::ReadPrivateFile(file_);
    if (!text) return paths;
    // With exceptions turned off, broken JSON gives a discarded value, which is not an array and
    // so reads as an empty list.
    const auto list = nlohmann::json::parse(*text, nullptr, false);
    if (!list.is_array()) return paths;
    for (const auto& item : list)
      if (item.is_string()) paths.insert(Plain(item.get<std::string>()));
  } catch (const std::exception& e) {
    host::LogLine(std::string("[download] could not read the list of finished downloads: ") + e.what());
  }
  return paths;
}

void PublishedDownloads::Save(const std::set<std::string>& paths) const {
  try {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& path : paths) list.push_back(path);
    // The replace handler keeps dump from throwing on a path that is not valid UTF-8; one such
    // name would otherwise stop the whole list from being written.
    host::ReplacePrivateFile(file_, list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const std::exception& e) {
    host::LogLine(std::string("[download] could not write the list of finished downloads: ") + e.what());
  }
}

}  // namespace morvanta::library
