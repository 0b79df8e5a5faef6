#pragma once
// The façade the playback sessions keep for one attempt: it wraps whatever run the media runner
// started, turns a failed start into a run that has already ended, and never throws from a stop.
// Stop, KillTree and Dispose may race from several threads: the inner run is stopped and
// disposed once.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/run_handle.h"

namespace morvanta::media {

class IMediaRunner;
struct MediaJob;

class MediaSession : public IHlsRun {
 public:
  // Wraps `inner` (none for a start that failed) with `own` as the session's own error.
  explicit MediaSession(std::shared_ptr<IMediaProcess> inner, FFmpegError own = FFmpegError::Success());
  ~MediaSession() override = default;

  // Starts `job` on `runner`. A cancellation (host::OperationCancelled) reaches the caller; a media
  // failure (FFmpegException) becomes a session without a run whose error is that failure; any
  // other failure one whose error is (0, Other, "the session could not be started: <message>").
  static std::shared_ptr<MediaSession> Begin(IMediaRunner& runner, const MediaJob& job);

  // The inner run's, or: 0, true, 1 and the own error's detail without one.
  int Id() const override;
  bool HasExited() const override;
  std::optional<int> ExitCode() const override;
  std::string RecentOutput() const override;
  // The inner run's error when it reports a failure, else the session's own.
  FFmpegError Error() const override;
  // From the inner run when it reports it; true for any other inner run; false without one.
  bool SourceAnswered() const override;
  // From the inner run when it reports them; none otherwise.
  std::optional<std::vector<MediaStreamInfo>> Tracks() const override;
  // Holds or lets go on the innermost run; false (Suspend) or true (Resume) when it cannot be
  // held or there is none.
  bool Suspend() override;
  bool Resume() override;
  // The first call kills and then disposes the inner run, each failure recorded as the session's
  // own error (0, Other, "the session did not stop cleanly: <message>"); later calls return at once.
  void Stop();
  void KillTree() override { Stop(); }
  void Dispose() override { Stop(); }

  const std::shared_ptr<IMediaProcess>& Inner() const { return inner_; }

 private:
  void Blame(const std::string& message);

  std::shared_ptr<IMediaProcess> inner_;
  std::atomic<std::shared_ptr<const FFmpegError>> own_;
  std::atomic<int> stopped_{0};
};

}  // namespace morvanta::media
