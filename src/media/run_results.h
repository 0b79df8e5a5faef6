#pragma once
// What a run publishes to the threads that read its handle: its error and exit code (stored once,
// when it ends), whether its source answered and the streams it found. Written by the run's own
// thread, read from any thread; every store is a release, every read an acquire.
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "media/ffmpeg_error.h"
#include "media/media_info.h"

namespace morvanta::media {

class RunResults {
 public:
  // Stores the run's end: its error and its exit code.
  void End(FFmpegError error, int exit_code);
  // The stored error; the success value until End.
  FFmpegError Error() const;
  // The stored exit code; none until End.
  std::optional<int> ExitCode() const;

  void MarkAnswered() { answered_.store(true, std::memory_order_release); }
  bool Answered() const { return answered_.load(std::memory_order_acquire); }

  void PublishTracks(std::vector<MediaStreamInfo> tracks);
  std::optional<std::vector<MediaStreamInfo>> Tracks() const;

  // 0 when the error's kind is None, EndOfStream or Canceled, else 1.
  static int ExitCodeFor(const FFmpegError& error);

 private:
  mutable std::mutex mutex_;
  FFmpegError error_;
  std::optional<std::vector<MediaStreamInfo>> tracks_;
  std::atomic<int> exit_code_{-1};
  std::atomic<bool> answered_{false};
};

}  // namespace morvanta::media
