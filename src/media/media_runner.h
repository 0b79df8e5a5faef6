#pragma once
// Turns a playback attempt into a run: a stream copy when nothing has to be converted, a
// transcode otherwise.
#include <memory>

#include "media/media_job.h"
#include "media/run_handle.h"

namespace morvanta::media {

class IRemuxPipeline;
class IEncodePipeline;

class IMediaRunner {
 public:
  virtual ~IMediaRunner() = default;
  // Starts the run `job` needs and returns its handle at once. Failures of the run classes while
  // starting propagate.
  virtual std::shared_ptr<IMediaProcess> Start(const MediaJob& job) = 0;
};

class MediaRunner : public IMediaRunner {
 public:
  MediaRunner(IRemuxPipeline& copies, IEncodePipeline& transcodes) : copies_(copies), transcodes_(transcodes) {}
  // A job that copies everything goes to the copy pipeline, every other to the transcode
  // pipeline as EncodePlan{output, video, copy_audio}.
  std::shared_ptr<IMediaProcess> Start(const MediaJob& job) override;

 private:
  IRemuxPipeline& copies_;
  IEncodePipeline& transcodes_;
};

}  // namespace morvanta::media
