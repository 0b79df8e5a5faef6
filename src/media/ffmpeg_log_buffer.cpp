/*
 * Filters, scrubs and stores log lines under one mutex, so Recent joins a consistent set.
 */
#include "media/ffmpeg_log_buffer.h"

#include "host/safe_url.h"

namespace morvanta::media {

bool FFmpegLogBuffer::Keep(std::string_view line) {
  return !line.empty() && !line.starts_with("frame=") && !line.starts_with("size=");
}

void FFmpegLogBuffer::Add(std::string_view line) {
  if (!Keep(line)) return;
  std::string safe = line.find("://") == std::string_view::npos ? std::string(line) : host::SafeUrl::ScrubText(line);
  std::lock_guard lock(mutex_);
  count_ += safe.size() + 1;
  lines_.push_back(std::move(safe));
  // Lines of 5000 and then 4000 characters count 5001 + 4001 = 9002, over 8192, so the older one
  // goes and 4001 remains.
  while (count_ > kBound && lines_.size() > 1) {
    count_ -= lines_.front().size() + 1;
    lines_.pop_front();
  }
}

std::string FFmpegLogBuffer::Recent() const {
  std::lock_guard lock(mutex_);
  std::string text;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines_[i];
  }
  return text;
}

}  // namespace morvanta::media
