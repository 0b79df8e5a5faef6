#pragma once
// The recent libav lines and own notes of one run, bounded to about 8192 characters. Every line
// is stored in its log-safe form: addresses are cut to scheme, host and last path segment, so the
// user names, passwords and tokens of provider addresses never reach it.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace morvanta::media {

class FFmpegLogBuffer {
 public:
  static constexpr std::size_t kBound = 8192;  // each line counts its length plus 1

  // Adds `line` unless Keep rejects it, then drops the oldest lines while the count is over the
  // bound; the newest line is always kept. Safe to call while another thread reads Recent.
  void Add(std::string_view line);
  // The kept lines, oldest first, joined with "\n"; "" when none.
  std::string Recent() const;
  // False for an empty line and for libav's progress lines (starting "frame=" or "size=").
  static bool Keep(std::string_view line);

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
  std::size_t count_ = 0;
};

}  // namespace morvanta::media
