#pragma once
// Helpers of the storage tests: a database file in a fresh temporary folder, and a capture of
// the diagnostic lines printed meanwhile.
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "data/database.h"
#include "host/log.h"
#include "support/temp_folder.h"

namespace morvanta::data {

struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    host::SetLogSinkForTests([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~LogCapture() { host::SetLogSinkForTests({}); }
  // The captured lines that begin with `tag`.
  std::vector<std::string> With(std::string_view tag) const {
    std::vector<std::string> found;
    for (const auto& line : lines) {
      if (line.starts_with(tag)) found.push_back(line);
    }
    return found;
  }
};

inline unsigned FileMode(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// 64 lower-case hexadecimal characters.
inline bool IsLowerHex64(std::string_view text) {
  return text.size() == 64 &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

class DatabaseTestBase : public ::testing::Test {
 protected:
  testing::TempFolder folder_;
  Database db_{folder_ / "rado.db"};
};

}  // namespace morvanta::data
