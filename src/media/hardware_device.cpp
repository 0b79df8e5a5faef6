/*
 * Opens a hardware device context through libav's loaded function table and puts the resulting
 * reference into an owning handle, whose trait gives it back through the same table.
 */
#include "media/hardware_device.h"

#include "media/ffmpeg_runtime.h"
#include "media/libav.h"

namespace morvanta::media {

void handle_traits::HardwareDevice::Free(AVBufferRef* device) { FFmpegRuntime::Api().av_buffer_unref(&device); }

HardwareDeviceHandle HardwareDeviceHandle::Create(const std::string& kind, const std::string& device,
                                                  FFmpegError& error) {
  const LibAv& av = FFmpegRuntime::Api();
  const AVHWDeviceType type = av.av_hwdevice_find_type_by_name(kind.c_str());
  if (type == AV_HWDEVICE_TYPE_NONE) {
    error = FFmpegError::From(AVERROR_ENCODER_NOT_FOUND, "av_hwdevice_find_type_by_name(" + kind + ")");
    return {};
  }
  AVBufferRef* created = nullptr;
  const int result =
      av.av_hwdevice_ctx_create(&created, type, device.empty() ? nullptr : device.c_str(), nullptr, 0);
  error = FFmpegError::From(result, "av_hwdevice_ctx_create(" + kind + ")");
  // The reference is wrapped before the result is judged, so the handle owns whatever libav wrote;
  // a negative result then closes it, which is what leaves the caller an empty handle.
  HardwareDeviceHandle handle(created);
  if (result < 0) handle.Close();
  return handle;
}

}  // namespace morvanta::media
