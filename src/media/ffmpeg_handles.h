#pragma once
// The owning handles of the libav objects a run, an inspection or a frame grab creates: packets,
// frames, demuxer contexts, muxer contexts, bitstream filters and scalers. Each frees its object
// exactly once, whatever path the code takes. Every creator first demands the libraries
// (FFmpegRuntime::Require), so with FFmpeg missing they fail with RuntimeMissing.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "media/abort_flag.h"
#include "media/ffmpeg_error.h"
#include "media/ffmpeg_handle.h"
#include "media/libav.h"

namespace morvanta::media {

namespace handle_traits {
struct Packet {
  using Native = AVPacket;
  static constexpr const char* kName = "PacketHandle";
  static void Free(AVPacket* packet);
};
struct Frame {
  using Native = AVFrame;
  static constexpr const char* kName = "FrameHandle";
  static void Free(AVFrame* frame);
};
struct InputContext {
  using Native = AVFormatContext;
  static constexpr const char* kName = "InputContextHandle";
  static void Free(AVFormatContext* context);
};
struct Source {
  using Native = AVFormatContext;
  static constexpr const char* kName = "SourceHandle";
  static void Free(AVFormatContext* context);
};
struct BitStreamFilter {
  using Native = AVBSFContext;
  static constexpr const char* kName = "BitStreamFilterHandle";
  static void Free(AVBSFContext* context);
};
}  // namespace handle_traits

class PacketHandle : public FFmpegHandle<handle_traits::Packet> {
 public:
  using FFmpegHandle::FFmpegHandle;
  // A new packet; throws FFmpegException (RuntimeMissing, or OutOfMemory from "av_packet_alloc").
  static PacketHandle Allocate();
};

class FrameHandle : public FFmpegHandle<handle_traits::Frame> {
 public:
  using FFmpegHandle::FFmpegHandle;
  // A new frame; throws FFmpegException (RuntimeMissing, or OutOfMemory from "av_frame_alloc").
  static FrameHandle Allocate();
};

// A demuxer context opened with a caller-supplied interrupt callback.
class InputContextHandle : public FFmpegHandle<handle_traits::InputContext> {
 public:
  using Interrupt = int (*)(void*);
  using FFmpegHandle::FFmpegHandle;
  // Opens `address` under the access rules of SourceAccess. Always returns a handle: empty, with
  // the classified error in `error`, when the open failed (a refused address gives Unsupported,
  // a fired interrupt Canceled). Throws FFmpegException when the libraries are missing.
  static InputContextHandle Open(const std::string& address, Interrupt interrupt, void* opaque,
                                 AVDictionary** options, FFmpegError& error);
};

// A demuxer context whose interrupt callback reads a run's AbortFlag.
class SourceHandle : public FFmpegHandle<handle_traits::Source> {
 public:
  using FFmpegHandle::FFmpegHandle;
  // As InputContextHandle::Open, interrupted once `*abort` is non-zero.
  static SourceHandle Open(const std::string& address, AVDictionary** options, std::atomic<int32_t>* abort,
                           FFmpegError& error);
  // libav's interrupt callback: the integer at `opaque`, 0 when `opaque` is null.
  static int Aborted(void* opaque);
};

// A muxer context and, once OpenIo succeeded, its output file.
class OutputContextHandle {
 public:
  OutputContextHandle() = default;
  OutputContextHandle(OutputContextHandle&& other) noexcept;
  OutputContextHandle& operator=(OutputContextHandle&& other) noexcept;
  OutputContextHandle(const OutputContextHandle&) = delete;
  ~OutputContextHandle() { Close(); }

  // avformat_alloc_output_context2 for `format` and `file_name`; empty with the error on failure.
  static OutputContextHandle Create(std::string_view format, const std::string& file_name, FFmpegError& error);
  // Opens the output for writing once; later calls succeed without touching libav. Throws
  // ObjectDisposed when the handle holds nothing.
  FFmpegError OpenIo(const std::string& address);
  bool IsInvalid() const { return context_ == nullptr; }
  bool IoOpened() const { return opened_; }
  AVFormatContext* Live() const;
  // Closes the output when it was opened, then frees the context; later calls do nothing.
  void Close();

 private:
  AVFormatContext* context_ = nullptr;
  bool opened_ = false;
};

class BitStreamFilterHandle : public FFmpegHandle<handle_traits::BitStreamFilter> {
 public:
  using FFmpegHandle::FFmpegHandle;
  // Allocates the named filter; an unknown name gives Unsupported with the detail
  // "av_bsf_get_by_name(<name>) failed: ...".
  static BitStreamFilterHandle Create(const std::string& name, FFmpegError& error);
  FFmpegError Initialize();
};

// A scaling context between two sizes and pixel formats (bilinear); may hold nothing when libav
// refuses the conversion, which the caller checks with IsInvalid.
class ScalerHandle {
 public:
  ScalerHandle() = default;
  ScalerHandle(ScalerHandle&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}
  ScalerHandle& operator=(ScalerHandle&& other) noexcept;
  ScalerHandle(const ScalerHandle&) = delete;
  ~ScalerHandle() { Dispose(); }

  static ScalerHandle Between(int source_width, int source_height, int source_format, int target_width,
                              int target_height, int target_format);
  bool IsInvalid() const { return context_ == nullptr; }
  SwsContext* Get() const { return context_; }
  void Dispose();

 private:
  SwsContext* context_ = nullptr;
};

}  // namespace morvanta::media
