#pragma once
// The owning handle of one libavfilter graph with its two end points: the source filter a run
// pushes decoded frames into and the sink it pulls filtered frames from, whose format is fixed
// to what the encoder takes. Building follows a fixed order (allocate, check the sink format,
// create the end points, fix the sink's formats, parse and configure the chain); the first
// failing step ends it with an error that names the step.
#include <string>

#include "media/ffmpeg_error.h"

struct AVFilterContext;
struct AVFilterGraph;

namespace morvanta::media {

class HardwareDeviceHandle;

class FilterGraphHandle {
 public:
  FilterGraphHandle() = default;
  FilterGraphHandle(FilterGraphHandle&& other) noexcept;
  FilterGraphHandle& operator=(FilterGraphHandle&& other) noexcept;
  FilterGraphHandle(const FilterGraphHandle&) = delete;
  FilterGraphHandle& operator=(const FilterGraphHandle&) = delete;
  ~FilterGraphHandle() { Free(); }

  // A picture graph "buffer" -> `chain` -> "buffersink" whose output is `pixel_format`. With a
  // device, every filter of the chain shares it. A handle is always returned; `error` says
  // whether it is usable. Throws FFmpegException when the libraries are missing.
  static FilterGraphHandle CreateVideo(const std::string& source_args, const std::string& chain, int pixel_format,
                                       const HardwareDeviceHandle* device, FFmpegError& error);
  // A sound graph "abuffer" -> `chain` -> "abuffersink" delivering `sample_format`,
  // `channel_layout_name` and `sample_rate`; with `frame_size` > 0, frames of exactly that many
  // samples (the encoder's fixed frame size).
  static FilterGraphHandle CreateAudio(const std::string& source_args, const std::string& chain, int sample_format,
                                       const std::string& channel_layout_name, int sample_rate, int frame_size,
                                       FFmpegError& error);

  // The end points; ObjectDisposed("FilterGraphHandle") when absent (never set, or freed).
  AVFilterContext* Source() const;
  AVFilterContext* Sink() const;
  bool IsInvalid() const { return graph_ == nullptr; }

  // The building steps, in their order of use.
  FFmpegError Allocate();
  FFmpegError Endpoints(const std::string& source, const std::string& sink, const std::string& source_args);
  FFmpegError Connect(const std::string& chain, const HardwareDeviceHandle* device);
  // Forgets the end points, then frees the graph (and with it its filters) once.
  void Free();

 private:
  AVFilterGraph* graph_ = nullptr;
  AVFilterContext* source_ = nullptr;
  AVFilterContext* sink_ = nullptr;
};

}  // namespace morvanta::media
