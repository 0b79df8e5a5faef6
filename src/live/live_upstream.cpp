/*
 * Implements the live upstream on top of the host HTTP client. Get and GetStreamed both end in
 * Send, which wraps the client's response so that callers see its status, final address and body.
 * The body can be claimed once, either as decoded text through ReadText or as a stream through
 * OpenBody. Failures of the client are not caught here.
 */
#include "live/live_upstream.h"

#include <stdexcept>

#include "host/cancellation.h"
#include "host/http_client_text.h"
#include "host/uri_reference.h"

namespace morvanta::live {
namespace {

class HttpBodyStream final : public IBodyStream {
 public:
  // Holds only a reference, so the response that opened this stream must outlive it.
  explicit HttpBodyStream(host::HttpResponse& response) : response_(response) {}
  std::size_t Read(std::span<char> buffer, std::stop_token stop) override { return response_.Read(buffer, stop); }

 private:
  host::HttpResponse& response_;
};

// A body read straight from the provider's connection.
class SocketBodyStream final : public IBodyStream {
 public:
  explicit SocketBodyStream(std::unique_ptr<host::HttpBodySocket> body) : body_(std::move(body)) {}
  std::size_t Read(std::span<char> buffer, std::stop_token stop) override { return body_->Read(buffer, stop); }
  host::IReplySource* Source() override { return body_->Source(); }

 private:
  std::unique_ptr<host::HttpBodySocket> body_;
};

class HttpUpstreamResponse final : public IUpstreamResponse {
 public:
  // response_ is declared before final_url_ and so is ready when the address is read from it.
  // Without a reported final address the one asked for is used, and it also stands in,
  // unnormalised, when normalising fails.
  HttpUpstreamResponse(host::HttpResponse response, std::string_view asked)
      : response_(std::move(response)),
        final_url_(host::NormalizeUri(response_.final_url().empty() ? asked : std::string_view(response_.final_url()))
                       .value_or(std::string(asked))) {}

  int StatusCode() const override { return response_.status(); }
  const std::string& FinalUrl() const override { return final_url_; }
  std::optional<std::string> ContentType() const override { return response_.content_type(); }

  UpstreamText ReadText(std::size_t limit, std::stop_token stop) override {
    TakeBody();
    std::string bytes = response_.ReadUpTo(limit, stop);
    UpstreamText out;
    out.bytes = bytes.size();
    // With a limit of 8388608, that many bytes are whole and 8388609 are cut. Both this and the
    // count refer to the raw bytes, before decoding can change the length.
    out.cut = bytes.size() > limit;
    const auto type = response_.content_type();
    out.text = host::DecodeBodyText(bytes, type ? std::optional<std::string_view>(*type) : std::nullopt);
    return out;
  }

  std::unique_ptr<IBodyStream> OpenBody(std::stop_token stop) override {
    // The body is claimed before the stop check, so an OpenBody that was cancelled cannot be
    // repeated on the same response.
    TakeBody();
    host::ThrowIfStopped(stop);
    // When the client gives up its socket, the stream owns it and can offer its Source; otherwise
    // the stream reads through response_.
    if (auto body = response_.TakeBody()) return std::make_unique<SocketBodyStream>(std::move(body));
    return std::make_unique<HttpBodyStream>(response_);
  }

 private:
  void TakeBody() {
    // A std::logic_error is no transport failure to LiveProxy, so a second claim reaches the
    // caller instead of becoming a 502.
    if (body_taken_) throw std::logic_error("The body of this response has already been read");
    body_taken_ = true;
  }

  host::HttpResponse response_;
  std::string final_url_;
  bool body_taken_ = false;
};

}  // namespace

HttpLiveUpstream::HttpLiveUpstream(host::HttpClient client) : client_(std::move(client)) {}

std::unique_ptr<IUpstreamResponse> HttpLiveUpstream::Get(std::string_view address, std::chrono::milliseconds budget,
                                                         std::stop_token stop) {
  return Send(address, budget, false, std::move(stop));
}

std::unique_ptr<IUpstreamResponse> HttpLiveUpstream::GetStreamed(std::string_view address,
                                                                 std::chrono::milliseconds budget,
                                                                 std::stop_token stop) {
  return Send(address, budget, true, std::move(stop));
}

// The address is copied into the request, and the view is used again only while the wrapper is
// built, so the caller's text need not outlive the call.
std::unique_ptr<IUpstreamResponse> HttpLiveUpstream::Send(std::string_view address, std::chrono::milliseconds budget,
                                                          bool streamed, std::stop_token stop) {
  host::HttpRequest request{std::string(address)};
  request.budget = budget;
  request.streamed = streamed;
  return std::make_unique<HttpUpstreamResponse>(client_.Send(request, std::move(stop)), address);
}

}  // namespace morvanta::live
