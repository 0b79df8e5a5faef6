/*
 * Ties libav objects to owning handles, so that each is released by its matching libav call when
 * the handle closes or is replaced. Packets and frames throw when allocation fails, while opening
 * and creating calls report through an FFmpegError and may return an empty handle. Input contexts
 * get their interrupt callback before they are opened. An output context also tracks whether it
 * opened its own file, because that decides what Close has to release.
 */
#include "media/ffmpeg_handles.h"

#include "media/ffmpeg_runtime.h"
#include "media/source_access.h"

namespace morvanta::media {
namespace handle_traits {

// The libav call clears only this local copy of the pointer; the handle emptied its own in Close
// before calling Free.
void Packet::Free(AVPacket* packet) { FFmpegRuntime::Api().av_packet_free(&packet); }
void Frame::Free(AVFrame* frame) { FFmpegRuntime::Api().av_frame_free(&frame); }
void InputContext::Free(AVFormatContext* context) { FFmpegRuntime::Api().avformat_close_input(&context); }
void Source::Free(AVFormatContext* context) { FFmpegRuntime::Api().avformat_close_input(&context); }
void BitStreamFilter::Free(AVBSFContext* context) { FFmpegRuntime::Api().av_bsf_free(&context); }

}  // namespace handle_traits

namespace {

// Allocates a context, sets the interrupt callback and opens it under the access rules.
AVFormatContext* OpenGuarded(const std::string& address, int (*interrupt)(void*), void* opaque,
                             AVDictionary** options, FFmpegError& error) {
  const LibAv& av = FFmpegRuntime::Api();
  AVFormatContext* context = av.avformat_alloc_context();
  if (context == nullptr) {
    error = FFmpegError::From(AVERROR(ENOMEM), "avformat_alloc_context");
    return nullptr;
  }
  // The callback has to be in place before the open, which may block on the network; set later, it
  // could not interrupt the opening itself.
  context->interrupt_callback.callback = interrupt;
  context->interrupt_callback.opaque = opaque;
  // The context goes by address because avformat_open_input frees a context it was given when it
  // fails, and nulls the pointer.
  const int result = SourceAccess::OpenInput(av, &context, address, options);
  error = FFmpegError::From(result, "avformat_open_input");
  return context;
}

}  // namespace

PacketHandle PacketHandle::Allocate() {
  AVPacket* packet = FFmpegRuntime::Api().av_packet_alloc();
  // Throwing here means that a returned handle always holds a packet.
  if (packet == nullptr) throw FFmpegException(FFmpegError::From(AVERROR(ENOMEM), "av_packet_alloc"));
  return PacketHandle(packet);
}

FrameHandle FrameHandle::Allocate() {
  AVFrame* frame = FFmpegRuntime::Api().av_frame_alloc();
  if (frame == nullptr) throw FFmpegException(FFmpegError::From(AVERROR(ENOMEM), "av_frame_alloc"));
  return FrameHandle(frame);
}

InputContextHandle InputContextHandle::Open(const std::string& address, Interrupt interrupt, void* opaque,
                                            AVDictionary** options, FFmpegError& error) {
  return InputContextHandle(OpenGuarded(address, interrupt, opaque, options, error));
}

SourceHandle SourceHandle::Open(const std::string& address, AVDictionary** options, std::atomic<int32_t>* abort,
                                FFmpegError& error) {
  // The context keeps the raw `abort` pointer for later reads too, so the flag must outlive the
  // handle.
  return SourceHandle(OpenGuarded(address, &SourceHandle::Aborted, abort, options, error));
}

int SourceHandle::Aborted(void* opaque) {
  if (opaque == nullptr) return 0;
  // Any non-zero value makes libav break off the blocking call; the acquire load pairs with a
  // release store by the thread that sets the flag.
  return static_cast<std::atomic<int32_t>*>(opaque)->load(std::memory_order_acquire);
}

OutputContextHandle::OutputContextHandle(OutputContextHandle&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), opened_(std::exchange(other.opened_, false)) {}

OutputContextHandle& OutputContextHandle::operator=(OutputContextHandle&& other) noexcept {
  if (this != &other) {
    // What this handle held is closed first; overwriting the pointer would leak the context and
    // its open file.
    Close();
    context_ = std::exchange(other.context_, nullptr);
    opened_ = std::exchange(other.opened_, false);
  }
  return *this;
}

OutputContextHandle OutputContextHandle::Create(std::string_view format, const std::string& file_name,
                                                FFmpegError& error) {
  const LibAv& av = FFmpegRuntime::Api();
  OutputContextHandle handle;
  const std::string format_name(format);
  // libav writes straight into the new handle, so a failure leaves it empty and `error` tells why.
  const int result = av.avformat_alloc_output_context2(&handle.context_, nullptr, format_name.c_str(),
                                                       file_name.c_str());
  error = FFmpegError::From(result, "avformat_alloc_output_context2");
  return handle;
}

FFmpegError OutputContextHandle::OpenIo(const std::string& address) {
  AVFormatContext* context = Live();
  // A second call succeeds without opening anything, even when it names another address.
  if (opened_) return FFmpegError::Success();
  const int result = FFmpegRuntime::Api().avio_open(&context->pb, address.c_str(), AVIO_FLAG_WRITE);
  // Set only after success, so that Close touches `pb` only when this handle opened it.
  if (result >= 0) opened_ = true;
  return FFmpegError::From(result, "avio_open");
}

AVFormatContext* OutputContextHandle::Live() const {
  if (context_ == nullptr) throw ObjectDisposed("OutputContextHandle");
  return context_;
}

void OutputContextHandle::Close() {
  AVFormatContext* context = std::exchange(context_, nullptr);
  const bool opened = std::exchange(opened_, false);
  if (context == nullptr) return;
  const LibAv& av = FFmpegRuntime::Api();
  // The file is closed before the context, because the context holds the only pointer to it and
  // avformat_free_context does not close it. No trailer is written here: a caller that needs one
  // must write it before closing.
  if (opened && context->pb != nullptr) av.avio_closep(&context->pb);
  av.avformat_free_context(context);
}

BitStreamFilterHandle BitStreamFilterHandle::Create(const std::string& name, FFmpegError& error) {
  const LibAv& av = FFmpegRuntime::Api();
  BitStreamFilterHandle handle;
  const AVBitStreamFilter* filter = av.av_bsf_get_by_name(name.c_str());
  if (filter == nullptr) {
    // This code is classified as Unsupported, the same kind as a missing codec or format.
    error = FFmpegError::From(AVERROR_BSF_NOT_FOUND, "av_bsf_get_by_name(" + name + ")");
    return handle;
  }
  AVBSFContext* context = nullptr;
  const int result = av.av_bsf_alloc(filter, &context);
  // After a failed allocation `context` is still null, and taking it leaves the handle empty.
  handle.Take(context);
  error = FFmpegError::From(result, "av_bsf_alloc");
  return handle;
}

FFmpegError BitStreamFilterHandle::Initialize() {
  // The input parameters and time base must be set on the context before this call, since
  // av_bsf_init derives the output side from them.
  return FFmpegError::From(FFmpegRuntime::Api().av_bsf_init(Live()), "av_bsf_init");
}

ScalerHandle& ScalerHandle::operator=(ScalerHandle&& other) noexcept {
  if (this != &other) {
    Dispose();
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

ScalerHandle ScalerHandle::Between(int source_width, int source_height, int source_format, int target_width,
                                   int target_height, int target_format) {
  ScalerHandle scaler;
  // sws_getContext returns null for a conversion it cannot set up; the scaler is then empty and no
  // error is reported, so the caller has to check it.
  scaler.context_ = FFmpegRuntime::Api().sws_getContext(
      source_width, source_height, static_cast<AVPixelFormat>(source_format), target_width, target_height,
      static_cast<AVPixelFormat>(target_format), SWS_BILINEAR, nullptr, nullptr, nullptr);
  return scaler;
}

void ScalerHandle::Dispose() {
  // The pointer is cleared before the free, so a repeated call does nothing.
  if (SwsContext* context = std::exchange(context_, nullptr)) FFmpegRuntime::Api().sws_freeContext(context);
}

}  // namespace morvanta::media
