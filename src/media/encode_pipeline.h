#pragma once
// Starts transcode runs into HLS; the media runner holds one process-wide instance.
#include <memory>

#include "media/encode_plan.h"
#include "media/run_handle.h"

namespace morvanta::media {

class IEncodePipeline {
 public:
  virtual ~IEncodePipeline() = default;
  // Starts a transcode run of `plan` and returns its handle at once (also an IHlsRun).
  virtual std::shared_ptr<IMediaProcess> Begin(const EncodePlan& plan) = 0;
};

class EncodePipeline final : public IEncodePipeline {
 public:
  std::shared_ptr<IMediaProcess> Begin(const EncodePlan& plan) override;
};

}  // namespace morvanta::media
