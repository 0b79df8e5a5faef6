#pragma once
// The owning handle of one libav codec context (a decoder or an encoder), freed exactly once.
#include <string_view>

#include "media/ffmpeg_error.h"
#include "media/ffmpeg_handle.h"
#include "media/libav.h"
#include "media/option_dictionary.h"

namespace morvanta::media {

namespace handle_traits {
struct CodecContext {
  using Native = AVCodecContext;
  static constexpr const char* kName = "CodecContextHandle";
  static void Free(AVCodecContext* context);
};
}  // namespace handle_traits

class CodecContextHandle : public FFmpegHandle<handle_traits::CodecContext> {
 public:
  using FFmpegHandle::FFmpegHandle;
  // A context for `codec` with libav's automatic thread count; empty, with the "out of memory"
  // error, when libav cannot allocate one. Throws FFmpegException when the libraries are missing.
  static CodecContextHandle Allocate(const AVCodec* codec, FFmpegError& error);
  // Opens the context with `options`. Fails as "avcodec_open2(<what>)"; when libav opened it but
  // left options unused, fails too, with the detail "avcodec_open2(<what>) left <keys>" (an
  // encoder that ignores an option of its rung counts as failed).
  static FFmpegError Open(CodecContextHandle& handle, const AVCodec* codec, std::string_view what,
                          const OptionList& options);
};

}  // namespace morvanta::media
