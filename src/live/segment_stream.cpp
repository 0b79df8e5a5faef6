#include "live/segment_stream.h"

namespace morvanta::live {
namespace {

class UpstreamBody final : public host::IReplyStream {
 public:
  explicit UpstreamBody(std::unique_ptr<IUpstreamResponse> response) : response_(std::move(response)) {}
  ~UpstreamBody() override {
    body_.reset();  // the body stream first, then the response it reads from
    response_.reset();
  }

  std::size_t Read(std::span<char> buffer, std::stop_token stop) override {
    if (!body_) body_ = response_->OpenBody(stop);
    return body_->Read(buffer, stop);
  }
  host::IReplySource* Source() override { return body_ ? body_->Source() : nullptr; }

 private:
  std::unique_ptr<IUpstreamResponse> response_;
  std::unique_ptr<IBodyStream> body_;
};

}  // namespace

host::Reply SegmentStreamResult::Reply(std::unique_ptr<IUpstreamResponse> response) {
  host::Reply reply;
  reply.status = 200;
  reply.content_type = response->ContentType().value_or("video/mp2t");
  reply.headers.emplace_back("Cache-Control", "no-store");
  reply.stream = std::make_shared<UpstreamBody>(std::move(response));
  return reply;
}

}  // namespace morvanta::live
