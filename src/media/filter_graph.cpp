/*
 * Builds, owns and frees one libavfilter graph. CreateVideo and CreateAudio check the format
 * number, then hand Build a lambda that sets the sink's options; Build runs Endpoints, that
 * lambda, the sink's initialisation and Connect, and stops at the first failure. Failed libav
 * calls travel back as FFmpegError values, while using an end point that is absent throws
 * ObjectDisposed. The graph owns its filters, so source_ and sink_ are borrowed pointers that Free
 * clears together with graph_.
 */
#include "media/filter_graph.h"

#include <utility>

#include "media/ffmpeg_handle.h"
#include "media/ffmpeg_runtime.h"
#include "media/hardware_device.h"
#include "media/libav.h"

namespace morvanta::media {
namespace {

constexpr const char* kName = "FilterGraphHandle";

// Sets one binary int option of a filter (found among its children too): a list of one value.
int SetIntList(const LibAv& av, AVFilterContext* filter, const char* name, int value) {
  // av_opt_set_bin copies the bytes, so the address of a parameter is enough. The search flag is
  // needed because these options belong to the sink's private data, not to AVFilterContext itself.
  return av.av_opt_set_bin(filter, name, reinterpret_cast<const uint8_t*>(&value), sizeof(value),
                           AV_OPT_SEARCH_CHILDREN);
}

// Frees the two in/out descriptors on every path.
struct InOuts {
  const LibAv& av;
  AVFilterInOut* outputs = nullptr;
  AVFilterInOut* inputs = nullptr;
  // Parsing may have consumed the descriptors, leaving null or a remainder in the pointers;
  // avfilter_inout_free takes both, and frees the names as well.
  ~InOuts() {
    av.avfilter_inout_free(&outputs);
    av.avfilter_inout_free(&inputs);
  }
};

// Runs the steps shared by both kinds after the sink's format check; `fix` sets the sink's
// accepted formats and returns the first failure.
template <class FixSink>
FFmpegError Build(FilterGraphHandle& handle, const std::string& source, const std::string& sink,
                  const std::string& source_args, const std::string& chain, const HardwareDeviceHandle* device,
                  const std::string& init_detail, FixSink fix) {
  const LibAv& av = FFmpegRuntime::Api();
  FFmpegError error = handle.Endpoints(source, sink, source_args);
  if (!error.Succeeded()) return error;
  // Endpoints has only allocated the sink, so its options can still be set here, ahead of
  // avfilter_init_dict.
  error = fix(av, handle.Sink());
  if (!error.Succeeded()) return error;
  error = FFmpegError::From(av.avfilter_init_dict(handle.Sink(), nullptr), init_detail);
  if (!error.Succeeded()) return error;
  // Connect comes last because it configures the whole graph, which needs both end points
  // initialised.
  return handle.Connect(chain, device);
}

}  // namespace

// The moved-from handle is left with three nulls: its destructor frees nothing and its end points
// throw.
FilterGraphHandle::FilterGraphHandle(FilterGraphHandle&& other) noexcept
    : graph_(std::exchange(other.graph_, nullptr)),
      source_(std::exchange(other.source_, nullptr)),
      sink_(std::exchange(other.sink_, nullptr)) {}

FilterGraphHandle& FilterGraphHandle::operator=(FilterGraphHandle&& other) noexcept {
  // Without this test a self-assignment would free the very graph it is meant to keep.
  if (this != &other) {
    Free();
    graph_ = std::exchange(other.graph_, nullptr);
    source_ = std::exchange(other.source_, nullptr);
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

// On failure the returned handle may still hold a partly built graph, which its destructor frees.
// IsInvalid can then be false, so callers have to go by `error`.
FilterGraphHandle FilterGraphHandle::CreateVideo(const std::string& source_args, const std::string& chain,
                                                 int pixel_format, const HardwareDeviceHandle* device,
                                                 FFmpegError& error) {
  FilterGraphHandle handle;
  error = handle.Allocate();
  if (!error.Succeeded()) return handle;
  const LibAv& av = FFmpegRuntime::Api();
  // The cast accepts any int, so the descriptor lookup serves as the check that this libavutil
  // knows the number; the descriptor itself is not used further.
  const AVPixFmtDescriptor* descriptor = av.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(pixel_format));
  if (descriptor == nullptr) {
    error = FFmpegError::From(AVERROR_FILTER_NOT_FOUND,
                              "buffersink pix_fmt " + std::to_string(pixel_format) + " is unknown here");
    return handle;
  }
  // Capturing by reference is enough, since Build calls the lambda before it returns.
  error = Build(handle, "buffer", "buffersink", source_args, chain, device, "avfilter_init_dict(buffersink)",
                [&](const LibAv& api, AVFilterContext* sink) {
                  return FFmpegError::From(SetIntList(api, sink, "pix_fmts", pixel_format),
                                           "av_opt_set(pixel_formats)");
                });
  return handle;
}

FilterGraphHandle FilterGraphHandle::CreateAudio(const std::string& source_args, const std::string& chain,
                                                 int sample_format, const std::string& channel_layout_name,
                                                 int sample_rate, int frame_size, FFmpegError& error) {
  FilterGraphHandle handle;
  error = handle.Allocate();
  if (!error.Succeeded()) return handle;
  const LibAv& av = FFmpegRuntime::Api();
  if (av.av_get_sample_fmt_name(static_cast<AVSampleFormat>(sample_format)) == nullptr) {
    error = FFmpegError::From(AVERROR_FILTER_NOT_FOUND,
                              "abuffersink sample_fmt " + std::to_string(sample_format) + " is unknown here");
    return handle;
  }
  error = Build(handle, "abuffer", "abuffersink", source_args, chain, nullptr, "avfilter_init_dict(abuffersink)",
                [&](const LibAv& api, AVFilterContext* sink) {
                  FFmpegError step = FFmpegError::From(SetIntList(api, sink, "sample_fmts", sample_format),
                                                       "av_opt_set(sample_formats)");
                  if (!step.Succeeded()) return step;
                  // The layout is passed by name as text, unlike the sample format and rate, which
                  // go in as binary ints.
                  step = FFmpegError::From(
                      api.av_opt_set(sink, "ch_layouts", channel_layout_name.c_str(), AV_OPT_SEARCH_CHILDREN),
                      "av_opt_set(channel_layouts)");
                  if (!step.Succeeded()) return step;
                  return FFmpegError::From(SetIntList(api, sink, "sample_rates", sample_rate),
                                           "av_opt_set(samplerates)");
                });
  // This has to follow a successful Build: the size is stored on the sink's input link, which
  // exists only once the chain is connected. A frame_size of 0 or less leaves the sink delivering
  // frames of whatever size the chain produces.
  if (error.Succeeded() && frame_size > 0) av.av_buffersink_set_frame_size(handle.Sink(), frame_size);
  return handle;
}

// The pointer stays owned by the graph and dies with it, so it must not be kept past Free, a move
// assignment to this handle or its destruction.
AVFilterContext* FilterGraphHandle::Source() const {
  if (source_ == nullptr) throw ObjectDisposed(kName);
  return source_;
}

AVFilterContext* FilterGraphHandle::Sink() const {
  if (sink_ == nullptr) throw ObjectDisposed(kName);
  return sink_;
}

FFmpegError FilterGraphHandle::Allocate() {
  const LibAv& av = FFmpegRuntime::Api();
  // A repeated Allocate starts afresh: the old graph is not leaked and no end point of it
  // survives.
  Free();
  graph_ = av.avfilter_graph_alloc();
  if (graph_ == nullptr) return FFmpegError::From(AVERROR(ENOMEM), "avfilter_graph_alloc");
  return FFmpegError::Success();
}

FFmpegError FilterGraphHandle::Endpoints(const std::string& source, const std::string& sink,
                                         const std::string& source_args) {
  const LibAv& av = FFmpegRuntime::Api();
  // Calling this before Allocate is a usage error and throws, whereas libav failures are returned.
  if (graph_ == nullptr) throw ObjectDisposed(kName);
  const AVFilter* source_filter = av.avfilter_get_by_name(source.c_str());
  const AVFilter* sink_filter = av.avfilter_get_by_name(sink.c_str());
  if (source_filter == nullptr || sink_filter == nullptr)
    return FFmpegError::From(AVERROR_FILTER_NOT_FOUND, "avfilter_get_by_name(" + source + "," + sink + ")");
  // source_ is set only after success, so a failed creation leaves Source() throwing instead of
  // handing out a bad pointer.
  AVFilterContext* created = nullptr;
  const int result =
      av.avfilter_graph_create_filter(&created, source_filter, "in", source_args.c_str(), nullptr, graph_);
  if (result < 0) return FFmpegError::From(result, "avfilter_graph_create_filter(" + source + ")");
  source_ = created;
  // The source above was created and initialised in one call. The sink is only allocated, which
  // leaves Build the gap it needs to set the accepted formats.
  sink_ = av.avfilter_graph_alloc_filter(graph_, sink_filter, "out");
  if (sink_ == nullptr) return FFmpegError::From(AVERROR(ENOMEM), "avfilter_graph_alloc_filter(" + sink + ")");
  return FFmpegError::Success();
}

// Needs both end points from Endpoints, as Source() and Sink() throw otherwise. `ends` releases
// the descriptors on each return and on a throw.
FFmpegError FilterGraphHandle::Connect(const std::string& chain, const HardwareDeviceHandle* device) {
  const LibAv& av = FFmpegRuntime::Api();
  InOuts ends{av};
  ends.outputs = av.avfilter_inout_alloc();
  ends.inputs = av.avfilter_inout_alloc();
  if (ends.outputs == nullptr || ends.inputs == nullptr)
    return FFmpegError::From(AVERROR(ENOMEM), "avfilter_inout_alloc");
  // The roles look crossed because they are seen from outside the chain: the source's open output
  // feeds the chain's "in", and the sink's open input takes its "out". The names are av_strdup
  // copies because libavfilter frees them; a literal would break that.
  ends.outputs->name = av.av_strdup("in");
  ends.outputs->filter_ctx = Source();
  ends.outputs->pad_idx = 0;
  ends.outputs->next = nullptr;
  ends.inputs->name = av.av_strdup("out");
  ends.inputs->filter_ctx = Sink();
  ends.inputs->pad_idx = 0;
  ends.inputs->next = nullptr;
  if (ends.outputs->name == nullptr || ends.inputs->name == nullptr)
    return FFmpegError::From(AVERROR(ENOMEM), "av_strdup");
  // The parser gets the addresses of both pointers because it consumes descriptors and writes back
  // what is left, which `ends` then frees.
  const int parsed = av.avfilter_graph_parse_ptr(graph_, chain.c_str(), &ends.inputs, &ends.outputs, nullptr);
  if (parsed < 0) return FFmpegError::From(parsed, "avfilter_graph_parse_ptr(" + chain + ")");
  if (device != nullptr) {
    // The chain's filters exist only after parsing and need the device before configuration, so
    // this loop has to sit between the two. It walks the entire graph, source and sink included.
    for (unsigned i = 0; i < graph_->nb_filters; ++i) {
      AVFilterContext* filter = graph_->filters[i];
      // A filter that already has a device keeps it; overwriting the pointer would leak that
      // reference.
      if (filter->hw_device_ctx != nullptr) continue;
      // Each filter gets a reference of its own, because it releases one when it is freed.
      filter->hw_device_ctx = av.av_buffer_ref(device->Live());
      if (filter->hw_device_ctx == nullptr)
        return FFmpegError::From(AVERROR(ENOMEM), "av_buffer_ref(hw_device_ctx)");
    }
  }
  // Formats are negotiated across all links here, so a chain that cannot deliver what the sink
  // accepts fails at this step, not at parsing.
  return FFmpegError::From(av.avfilter_graph_config(graph_, nullptr), "avfilter_graph_config");
}

// graph_ is emptied before the graph is freed, so a second call does nothing. The runtime is asked
// for only when there is a graph, so destroying an empty handle does not touch the libraries.
void FilterGraphHandle::Free() {
  source_ = nullptr;
  sink_ = nullptr;
  if (AVFilterGraph* graph = std::exchange(graph_, nullptr)) FFmpegRuntime::Api().avfilter_graph_free(&graph);
}

}  // namespace morvanta::media
