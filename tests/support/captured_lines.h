#pragma once
// The diagnostic lines printed while an object of this class lives, captured instead of written
// to standard output. Lines may come from any thread.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/log.h"

namespace morvanta::testing {

class CapturedLines {
 public:
  CapturedLines() {
    host::SetLogSinkForTests([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~CapturedLines() { host::SetLogSinkForTests({}); }
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;

  // The captured lines that begin with `tag`, in order.
  std::vector<std::string> StartingWith(std::string_view tag) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& line : lines_) {
      if (line.starts_with(tag)) found.push_back(line);
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace morvanta::testing
