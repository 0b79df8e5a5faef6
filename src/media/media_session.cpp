/*
 * Answers each query from the wrapped run when there is one, and otherwise as a run that has
 * already ended with code 1. Optional abilities, such as failure reports, tracks and suspension,
 * are found by dynamic_cast, which gives null for a null pointer, so a session without a run falls
 * through to the default. The inner pointer stays set after a stop; what changes then is the own
 * error.
 */
#include "media/media_session.h"

#include <exception>

#include "host/cancellation.h"
#include "media/media_runner.h"

namespace morvanta::media {
namespace {

FFmpegError Failure(std::string detail) {
  FFmpegError error;
  error.failure = FFmpegFailure::Other;
  error.detail = std::move(detail);
  return error;
}

}  // namespace

MediaSession::MediaSession(std::shared_ptr<IMediaProcess> inner, FFmpegError own)
    : inner_(std::move(inner)), own_(std::make_shared<const FFmpegError>(std::move(own))) {}

std::shared_ptr<MediaSession> MediaSession::Begin(IMediaRunner& runner, const MediaJob& job) {
  try {
    return std::make_shared<MediaSession>(runner.Start(job));
  } catch (const host::OperationCancelled&) {
    // Rethrown ahead of the general handler so that a cancelled start is not turned into a failed
    // session.
    throw;
  } catch (const FFmpegException& failure) {
    return std::make_shared<MediaSession>(nullptr, failure.Error());
  } catch (const std::exception& failure) {
    return std::make_shared<MediaSession>(nullptr,
                                          Failure(std::string("the session could not be started: ") + failure.what()));
  }
}

int MediaSession::Id() const { return inner_ ? inner_->Id() : 0; }

bool MediaSession::HasExited() const { return inner_ ? inner_->HasExited() : true; }

std::optional<int> MediaSession::ExitCode() const { return inner_ ? inner_->ExitCode() : std::optional<int>(1); }

std::string MediaSession::RecentOutput() const {
  return inner_ ? inner_->RecentOutput() : own_.load(std::memory_order_acquire)->detail;
}

FFmpegError MediaSession::Error() const {
  if (const auto* reports = dynamic_cast<const IReportsFailure*>(inner_.get())) {
    FFmpegError inner = reports->Error();
    // A run that reports None falls through, which lets a failure recorded while stopping show.
    if (inner.failure != FFmpegFailure::None) return inner;
  }
  return *own_.load(std::memory_order_acquire);
}

bool MediaSession::SourceAnswered() const {
  if (!inner_) return false;
  if (const auto* reach = dynamic_cast<const IReportsReach*>(inner_.get())) return reach->SourceAnswered();
  return true;
}

std::optional<std::vector<MediaStreamInfo>> MediaSession::Tracks() const {
  if (const auto* tracks = dynamic_cast<const IReportsTracks*>(inner_.get())) return tracks->Tracks();
  return std::nullopt;
}

bool MediaSession::Suspend() {
  if (auto* run = dynamic_cast<ISuspendableProcess*>(inner_.get())) return run->Suspend();
  return false;
}

bool MediaSession::Resume() {
  if (auto* run = dynamic_cast<ISuspendableProcess*>(inner_.get())) return run->Resume();
  return true;
}

void MediaSession::Stop() {
  // The exchange lets one caller through; a racing second one returns at once, possibly before the
  // first has finished.
  if (stopped_.exchange(1, std::memory_order_acq_rel) != 0 || !inner_) return;
  try {
    inner_->KillTree();
  } catch (const std::exception& failure) {
    Blame(failure.what());
  }
  // A separate try, so a failed kill is still followed by disposal. If both throw, the disposal's
  // message replaces the kill's.
  try {
    inner_->Dispose();
  } catch (const std::exception& failure) {
    Blame(failure.what());
  }
}

void MediaSession::Blame(const std::string& message) {
  // Swapped in as a new object, so a concurrent reader sees either the old error or the new one
  // whole.
  own_.store(std::make_shared<const FFmpegError>(Failure("the session did not stop cleanly: " + message)),
             std::memory_order_release);
}

}  // namespace morvanta::media
