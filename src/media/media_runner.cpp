/*
 * Routes a job by whether anything must be converted: picture and sound both copied goes to the
 * remux pipeline, while converting either one, even the sound alone, goes to the transcode
 * pipeline.
 */
#include "media/media_runner.h"

#include "media/encode_pipeline.h"
#include "media/remux_pipeline.h"

namespace morvanta::media {

std::string MediaJob::ToString() const {
  return "MediaJob { Output = " + output.ToString() + ", Video = " + video.ToString() +
         ", CopyAudio = " + (copy_audio ? "True" : "False") + ", Encodes = " + (Encodes() ? "True" : "False") +
         ", CopiesEverything = " + (CopiesEverything() ? "True" : "False") + ", Directory = " + Directory() + " }";
}

std::shared_ptr<IMediaProcess> MediaRunner::Start(const MediaJob& job) {
  if (job.CopiesEverything()) return copies_.Begin(job.output);
  return transcodes_.Begin(EncodePlan{job.output, job.video, job.copy_audio});
}

}  // namespace morvanta::media
