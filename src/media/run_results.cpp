/*
 * Passes a run's outcome between threads: the mutex guards the error and the tracks, while the
 * exit code is an atomic whose negative start value means "not ended".
 */
#include "media/run_results.h"

namespace morvanta::media {

void RunResults::End(FFmpegError error, int exit_code) {
  {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }
  // Stored after the error, so a reader that sees an exit code also finds the final error.
  exit_code_.store(exit_code, std::memory_order_release);
}

FFmpegError RunResults::Error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::optional<int> RunResults::ExitCode() const {
  const int code = exit_code_.load(std::memory_order_acquire);
  if (code < 0) return std::nullopt;
  return code;
}

void RunResults::PublishTracks(std::vector<MediaStreamInfo> tracks) {
  std::lock_guard lock(mutex_);
  tracks_ = std::move(tracks);
}

std::optional<std::vector<MediaStreamInfo>> RunResults::Tracks() const {
  std::lock_guard lock(mutex_);
  return tracks_;
}

int RunResults::ExitCodeFor(const FFmpegError& error) {
  switch (error.failure) {
    case FFmpegFailure::None:
    case FFmpegFailure::EndOfStream:
    case FFmpegFailure::Canceled:
      return 0;
    default:
      return 1;
  }
}

}  // namespace morvanta::media
