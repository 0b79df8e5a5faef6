/*
 * Decides whether an encoder is usable by preparing a codec context and going only as far as its
 * pixel format requires. Works chooses the format first: one in device memory is answered by
 * DeviceReachable, which turns the format into a device kind and opens that, while any other leads
 * to a real avcodec_open2 with the filtered arguments. The context and the device live in local
 * handles, so a trial leaves nothing for the caller to release.
 */
#include "media/hardware_trial.h"

#include "media/codec_context_handle.h"
#include "media/encode_run.h"
#include "media/encode_settings.h"
#include "media/ffmpeg_runtime.h"
#include "media/hardware_device.h"
#include "media/libav.h"

namespace morvanta::media {

bool HardwareTrial::Works(const std::string& encoder, const std::vector<std::string>& args, int height) {
  try {
    const LibAv& av = FFmpegRuntime::Api();
    const AVCodec* codec = av.avcodec_find_encoder_by_name(encoder.c_str());
    if (codec == nullptr) return false;
    FFmpegError error;
    CodecContextHandle context = CodecContextHandle::Allocate(codec, error);
    if (context.IsInvalid()) return false;
    AVCodecContext* c = context.Live();
    // Clearing the lowest bit keeps the width even, as 4:2:0 chroma needs: 1080 gives 1920, while
    // 480 gives 853, cut to 852.
    c->width = (height * 16 / 9) & ~1;
    c->height = height;
    c->time_base = AVRational{1, 25};
    c->framerate = AVRational{25, 1};
    const int format = EncodeSettings::ChoosePixelFormat(EncodeRun::Supported(codec, CodecConfig::PixelFormat),
                                                         AV_PIX_FMT_YUV420P, &EncodeSettings::Accelerated);
    if (EncodeSettings::Accelerated(format)) return DeviceReachable(format);
    c->pix_fmt = static_cast<AVPixelFormat>(format);
    OptionDictionary options = OptionDictionary::From(Settings(args));
    return av.avcodec_open2(c, codec, options.Address()) >= 0;
  } catch (const FFmpegException& failure) {
    if (failure.Error().failure == FFmpegFailure::RuntimeMissing) return false;
    throw;
  }
}

bool HardwareTrial::DeviceReachable(int pixel_format) {
  const std::string kind = DeviceKind(pixel_format);
  if (kind.empty()) return false;
  FFmpegError error;
  HardwareDeviceHandle device = HardwareDeviceHandle::Create(kind, "", error);
  return error.Succeeded() && !device.IsInvalid();
}

std::string HardwareTrial::DeviceKind(int pixel_format) {
  const AVPixFmtDescriptor* descriptor =
      FFmpegRuntime::Api().av_pix_fmt_desc_get(static_cast<AVPixelFormat>(pixel_format));
  if (descriptor == nullptr || descriptor->name == nullptr) return "";
  const std::string name = descriptor->name;
  // For Direct3D 11 libav names the pixel format and the device type differently, and the lookup
  // in HardwareDeviceHandle::Create goes by the device type's name.
  return name == "d3d11" ? "d3d11va" : name;
}

OptionList HardwareTrial::Settings(const std::vector<std::string>& args) {
  OptionList settings;
  // Testing i + 1 leaves out a last switch without a value and copes with an empty list. {"-c:v",
  // "x", "-preset", "p4", "-b:v"} gives just preset = p4.
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string& key = args[i];
    if (key.empty() || key[0] != '-' || key == "-c:v" || key == "-vf" || key == "-filter:v") continue;
    const auto start = key.find_first_not_of('-');
    settings.emplace_back(start == std::string::npos ? std::string() : key.substr(start), args[i + 1]);
  }
  return settings;
}

}  // namespace morvanta::media
