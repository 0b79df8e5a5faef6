#pragma once
// Starts copy runs into HLS; the media runner holds one process-wide instance.
#include <memory>

#include "media/remux_plan.h"
#include "media/run_handle.h"

namespace morvanta::media {

class IRemuxPipeline {
 public:
  virtual ~IRemuxPipeline() = default;
  // Starts a copy run of `plan` and returns its handle at once (also an IHlsRun).
  virtual std::shared_ptr<IMediaProcess> Begin(const RemuxPlan& plan) = 0;
};

class RemuxPipeline final : public IRemuxPipeline {
 public:
  std::shared_ptr<IMediaProcess> Begin(const RemuxPlan& plan) override;
};

}  // namespace morvanta::media
