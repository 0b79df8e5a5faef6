#pragma once
// The request pipeline: stages in order, each of which answers or passes the request on, and
// a terminal handler (the router) at the end.
#include <functional>
#include <memory>
#include <vector>

#include "host/http_message.h"

namespace morvanta::host {

using Next = std::function<Reply(const Request&)>;

class IPipelineStage {
 public:
  virtual ~IPipelineStage() = default;
  // Answers the request itself or returns next(request), possibly after changing the reply.
  virtual Reply Handle(const Request& request, const Next& next) const = 0;
};

class Pipeline {
 public:
  void Use(std::shared_ptr<const IPipelineStage> stage) { stages_.push_back(std::move(stage)); }
  void Terminal(Next terminal) { terminal_ = std::move(terminal); }
  // Runs the stages in the order they were added, then the terminal handler; without one the
  // request ends in 404 with an empty body.
  Reply Handle(const Request& request) const;

 private:
  Reply Run(std::size_t index, const Request& request) const;
  std::vector<std::shared_ptr<const IPipelineStage>> stages_;
  Next terminal_;
};

}  // namespace morvanta::host
