#pragma once
// Opens a source with libav, reads its stream information within a budget and closes it again.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "media/ffmpeg_error.h"
#include "media/ffmpeg_handle.h"
#include "media/inspection_gate.h"
#include "media/libav.h"
#include "media/media_info.h"
#include "media/media_inspection.h"
#include "media/option_dictionary.h"

namespace morvanta::media {

class IMediaInspector {
 public:
  virtual ~IMediaInspector() = default;
  // What `source` (an http(s) address or the absolute path of a local file) carries, or none
  // when nothing could be learned: unreachable, unreadable or refused sources, missing
  // libraries and exhausted budgets all give none. Blocks the calling thread for at most about
  // the budget. Throws host::OperationCancelled when `cancel` fired before or during the work.
  virtual std::optional<MediaInfo> Inspect(const std::string& source, const MediaInspection& inspection,
                                           std::stop_token cancel) = 0;
};

class MediaInspector final : public IMediaInspector {
 public:
  std::optional<MediaInfo> Inspect(const std::string& source, const MediaInspection& inspection,
                                   std::stop_token cancel) override;

  // The inspection itself, with the reason in `error` when it gives none: SourceNotFound for an
  // empty source (without touching libav), RuntimeMissing, Unsupported for a refused address,
  // the classified open or read failure, Timeout when the budget ran out, Canceled when
  // `cancel` fired.
  static std::optional<MediaInfo> Read(const std::string& source, const MediaInspection& inspection,
                                       std::stop_token cancel, FFmpegError& error);
  // The input options of an inspection: "timeout" (http(s) only) and "rw_timeout" as the
  // budget in microseconds, "tls_verify" 1, then "analyzeduration" and "probesize" when set.
  static OptionList Describe(std::string_view source, const MediaInspection& inspection);
};

namespace handle_traits {
struct Inspection {
  using Native = AVFormatContext;
  static constexpr const char* kName = "InspectionContext";
  static void Free(AVFormatContext* context);
};
}  // namespace handle_traits

// The demuxer context of one inspection, interrupted by its gate.
class InspectionContext : public FFmpegHandle<handle_traits::Inspection> {
 public:
  using FFmpegHandle::FFmpegHandle;
  // Opens `source` under the access rules of SourceAccess; empty with the error on failure.
  static InspectionContext Open(const std::string& source, const InspectionGate& gate, AVDictionary** options,
                                FFmpegError& error);
  // Reads the stream information; none with the error on failure.
  std::optional<MediaInfo> Read(FFmpegError& error) const;
  // The end of the last packet, in whole milliseconds after the file's start, read from the
  // packets of about the last `tail_bytes` of a file of `file_bytes` (the whole file when the
  // demuxer cannot start there); 0 when no packet carries a timestamp.
  int64_t LastTimestampMs(int64_t file_bytes, int64_t tail_bytes) const;
  // One stream; the empty value when the stream or its parameters are absent.
  static MediaStreamInfo Describe(const AVStream* stream);
};

}  // namespace morvanta::media
