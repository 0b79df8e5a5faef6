/*
 * Walks the stages by recursion: the continuation handed to each stage runs the rest of the chain,
 * so whatever a stage does after next(request) happens in reverse order.
 */
#include "host/pipeline.h"

namespace morvanta::host {

Reply Pipeline::Handle(const Request& request) const { return Run(0, request); }

Reply Pipeline::Run(std::size_t index, const Request& request) const {
  if (index == stages_.size()) return terminal_ ? terminal_(request) : Reply::Status(404);
  return stages_[index]->Handle(request, [this, index](const Request& r) { return Run(index + 1, r); });
}

}  // namespace morvanta::host
