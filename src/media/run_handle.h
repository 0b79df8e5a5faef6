#pragma once
// The handles of media work that runs for a while on a thread of its own (a copy into HLS, a
// transcode, a recording). Owners (the playback sessions, the recordings) hold these and read them
// from any thread while the run writes its results; a run never throws to its owner.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/ffmpeg_error.h"
#include "media/media_info.h"

namespace morvanta::media {

// One running media job.
class IMediaProcess {
 public:
  virtual ~IMediaProcess() = default;
  // From a process-wide counter per run class; the first run of a class is 1.
  virtual int Id() const = 0;
  // The run's thread body has returned.
  virtual bool HasExited() const = 0;
  // None while the run is going; then 0 for a clean end, the source's end or a stop, else 1.
  virtual std::optional<int> ExitCode() const = 0;
  // Stops the run and waits for its thread for at most the join time-out (4000 ms).
  virtual void KillTree() = 0;
  // The run's recent libav lines and own notes, addresses shortened for logs.
  virtual std::string RecentOutput() const = 0;
  // The owner is done with the run: stops it; its state goes once its thread has ended too.
  virtual void Dispose() = 0;
};

class IReportsFailure {
 public:
  virtual ~IReportsFailure() = default;
  // Why the run ended; the success value while running and after a clean end.
  virtual FFmpegError Error() const = 0;
};

class IReportsReach {
 public:
  virtual ~IReportsReach() = default;
  // The source was opened and answered.
  virtual bool SourceAnswered() const = 0;
};

class IReportsTracks {
 public:
  virtual ~IReportsTracks() = default;
  // Every stream the source carries; none until the source has been described.
  virtual std::optional<std::vector<MediaStreamInfo>> Tracks() const = 0;
};

class ISuspendableProcess {
 public:
  virtual ~ISuspendableProcess() = default;
  // Holds the run between two packets; false when it has already ended.
  virtual bool Suspend() = 0;
  // Lets a held run go on; always true.
  virtual bool Resume() = 0;
};

// What the copy and transcode runs are to their owner.
class IHlsRun : public IMediaProcess,
                public IReportsFailure,
                public IReportsReach,
                public IReportsTracks,
                public ISuspendableProcess {};

}  // namespace morvanta::media
