/*
 * Turns an opened upstream response into a 200 reply whose body is pulled through only as the
 * reply is read. Ownership of the response moves into a stream object, which opens the upstream
 * body at the first read and releases both when the last holder of the reply's stream goes.
 */
#include "live/segment_stream.h"

#include <algorithm>

#include "contract/media_type.h"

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
    // Opened this late because the stop token arrives only with a read; until then Source()
    // answers null.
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
  reply.content_type = ContentTypeOf(response->ContentType());
  reply.headers.emplace_back("Cache-Control", "no-store");
  // This moves the response away, so its content type has to be read before.
  reply.stream = std::make_shared<UpstreamBody>(std::move(response));
  return reply;
}

std::string SegmentStreamResult::ContentTypeOf(const std::optional<std::string>& provided) {
  constexpr std::string_view kDefault = "video/mp2t";
  if (!provided) return std::string(kDefault);
  const bool printable = std::all_of(provided->begin(), provided->end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Space to tilde pass; a CR, LF, tab or non-ASCII byte leads to the default and never reaches
    // the player's headers.
    return byte >= 0x20 && byte < 0x7F;
  });
  if (!printable || !contract::MediaType::Parse(*provided)) return std::string(kDefault);
  return *provided;
}

}  // namespace morvanta::live
