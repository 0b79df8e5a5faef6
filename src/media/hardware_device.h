#pragma once
// The owning handle of one hardware device context (a reference to libav's AVHWDeviceContext
// buffer), shared by the filters of a transcode graph and handed to hardware encoders.
#include <string>

#include "media/ffmpeg_error.h"
#include "media/ffmpeg_handle.h"

struct AVBufferRef;

namespace morvanta::media {

namespace handle_traits {
struct HardwareDevice {
  using Native = AVBufferRef;
  static constexpr const char* kName = "HardwareDeviceHandle";
  static void Free(AVBufferRef* device);
};
}  // namespace handle_traits

class HardwareDeviceHandle : public FFmpegHandle<handle_traits::HardwareDevice> {
 public:
  using FFmpegHandle::FFmpegHandle;
  // Opens a device of `kind` ("vaapi", "cuda", "qsv", ...) on `device` (the default device when
  // empty). An unknown kind gives AVERROR_ENCODER_NOT_FOUND with the detail
  // "av_hwdevice_find_type_by_name(<kind>)"; a device that does not open gives libav's code with
  // "av_hwdevice_ctx_create(<kind>)". The handle is empty on failure. Throws FFmpegException
  // when the libraries are missing.
  static HardwareDeviceHandle Create(const std::string& kind, const std::string& device, FFmpegError& error);
  // Releases the reference once.
  void Free() { Close(); }
};

}  // namespace morvanta::media
