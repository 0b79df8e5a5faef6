/*
 * Allocates, opens and frees libav codec contexts through the function table of FFmpegRuntime. A
 * context comes from Allocate and is then passed to Open, with any settings of its own made in
 * between.
 */
#include "media/codec_context_handle.h"

#include "media/ffmpeg_runtime.h"

namespace morvanta::media {

// libav nulls only this local copy of the pointer.
void handle_traits::CodecContext::Free(AVCodecContext* context) { FFmpegRuntime::Api().avcodec_free_context(&context); }

CodecContextHandle CodecContextHandle::Allocate(const AVCodec* codec, FFmpegError& error) {
  AVCodecContext* context = FFmpegRuntime::Api().avcodec_alloc_context3(codec);
  if (context == nullptr) {
    error = FFmpegError::From(AVERROR(ENOMEM), "avcodec_alloc_context3");
    return CodecContextHandle();
  }
  // libav's default is one thread, which cannot keep up with a 1080p transcode; 0 lets it choose.
  context->thread_count = 0;
  error = FFmpegError::Success();
  return CodecContextHandle(context);
}

FFmpegError CodecContextHandle::Open(CodecContextHandle& handle, const AVCodec* codec, std::string_view what,
                                     const OptionList& options) {
  const std::string name = "avcodec_open2(" + std::string(what) + ")";
  // avcodec_open2 removes the options it used from this dictionary, so what remains afterwards was
  // not recognised.
  OptionDictionary dictionary = OptionDictionary::From(options);
  const int result = FFmpegRuntime::Api().avcodec_open2(handle.Live(), codec, dictionary.Address());
  if (result < 0) return FFmpegError::From(result, name);
  const std::vector<std::string> left = dictionary.Keys();
  if (left.empty()) return FFmpegError::Success();
  std::string keys;
  for (const auto& key : left) keys += (keys.empty() ? "" : ",") + key;
  // The context is already open here and still belongs to the handle, although the caller gets an
  // error.
  return FFmpegError::From(AVERROR_OPTION_NOT_FOUND, name + " left " + keys);
}

}  // namespace morvanta::media
