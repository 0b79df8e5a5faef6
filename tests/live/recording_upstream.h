#pragma once
// A live upstream for tests that wraps a real one: it records the budget of every request,
// can shorten budgets (so that time-outs happen in a test's time), and counts the responses
// still open, so tests see that every response is released.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "live/live_upstream.h"

namespace morvanta::live {

class RecordingUpstream final : public ILiveUpstream {
 public:
  explicit RecordingUpstream(ILiveUpstream& inner, std::optional<std::chrono::milliseconds> shorten = std::nullopt)
      : inner_(inner), shorten_(shorten) {}

  std::unique_ptr<IUpstreamResponse> Get(std::string_view address, std::chrono::milliseconds budget,
                                         std::stop_token stop) override {
    {
      std::lock_guard lock(mutex_);
      budgets_.push_back(budget);
    }
    auto response = inner_.Get(address, shorten_ ? std::min(*shorten_, budget) : budget, stop);
    return std::make_unique<Tracked>(std::move(response), open_);
  }

  int Open() const { return open_.load(); }
  std::vector<std::chrono::milliseconds> Budgets() const {
    std::lock_guard lock(mutex_);
    return budgets_;
  }

 private:
  class Tracked final : public IUpstreamResponse {
   public:
    Tracked(std::unique_ptr<IUpstreamResponse> inner, std::atomic<int>& open) : inner_(std::move(inner)), open_(open) {
      ++open_;
    }
    ~Tracked() override { --open_; }
    int StatusCode() const override { return inner_->StatusCode(); }
    const std::string& FinalUrl() const override { return inner_->FinalUrl(); }
    std::optional<std::string> ContentType() const override { return inner_->ContentType(); }
    UpstreamText ReadText(std::size_t limit, std::stop_token stop) override { return inner_->ReadText(limit, stop); }
    std::unique_ptr<IBodyStream> OpenBody(std::stop_token stop) override { return inner_->OpenBody(stop); }

   private:
    std::unique_ptr<IUpstreamResponse> inner_;
    std::atomic<int>& open_;
  };

  ILiveUpstream& inner_;
  std::optional<std::chrono::milliseconds> shorten_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> budgets_;
  std::atomic<int> open_{0};
};

}  // namespace morvanta::live
