/*
 * Opens a source with libav under a time budget and turns what it finds into a MediaInfo. Inspect
 * wraps Read with cancellation checks; Read sets up the gate and the options, opens the context,
 * collects the streams and, for recordings without a stated duration, scans the packets at the end
 * of the file. libav calls back into the gate while it blocks, so the gate must outlive the
 * context. Failures come back from Read as an empty result plus an error, while Inspect passes on
 * just the empty result or throws on cancellation.
 */
#include "media/media_inspector.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "host/cancellation.h"
#include "media/ffmpeg_handles.h"
#include "media/ffmpeg_runtime.h"
#include "media/source_access.h"

namespace morvanta::media {
namespace {

// How much of the end of a recording is read for its last timestamps.
constexpr int64_t kTailBytes = 8 * 1024 * 1024;

// Tags come from the file: invalid UTF-8 bytes become U+FFFD so the text is safe to write as JSON.
std::string ValidUtf8(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0;
  while (bytes[i] != 0) {
    const unsigned char lead = bytes[i];
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start a
    // character, such as a stray continuation byte.
    int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    bool valid = length > 0 && !(lead == 0xC0 || lead == 0xC1 || lead > 0xF4);
    // The terminating zero is no continuation byte, so a sequence cut off at the end fails here
    // before anything past the terminator is read.
    for (int k = 1; valid && k < length; ++k) valid = (bytes[i + k] & 0xC0) == 0x80;
    if (valid && length == 3) {
      // The last six bits are left out because they cannot move the code across these limits. ED
      // A0 80 gives 0xD800, a surrogate, and E0 80 80 gives 0, an overlong form; both are
      // rejected.
      const unsigned code = ((lead & 0x0Fu) << 12) | ((bytes[i + 1] & 0x3Fu) << 6);
      valid = code >= 0x800 && !(code >= 0xD800 && code <= 0xDFFF);
    } else if (valid && length == 4) {
      const unsigned code = ((lead & 0x07u) << 18) | ((bytes[i + 1] & 0x3Fu) << 12);
      valid = code >= 0x10000 && code <= 0x10FFFF;
    }
    if (!valid) {
      // Skips one byte, not the whole expected sequence, so a good character after a broken lead
      // survives: C3 41 becomes U+FFFD followed by "A".
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(text + i, static_cast<std::size_t>(length));
    i += static_cast<std::size_t>(length);
  }
  return out;
}

std::string Tag(const LibAv& av, const AVDictionary* metadata, const char* key) {
  const AVDictionaryEntry* entry = av.av_dict_get(metadata, key, nullptr, AV_DICT_MATCH_CASE);
  return entry != nullptr ? ValidUtf8(entry->value) : "";
}

std::string CodecName(const LibAv& av, AVCodecID id) {
  const AVCodecDescriptor* descriptor = av.avcodec_descriptor_get(id);
  return descriptor != nullptr && descriptor->name != nullptr ? descriptor->name : "";
}

// `format` holds a pixel format for video only; for audio the same field is a sample format, hence
// the type check first. An unknown format has no descriptor and gives 0.
int32_t Depth(const LibAv& av, const AVCodecParameters& parameters) {
  if (parameters.codec_type != AVMEDIA_TYPE_VIDEO) return 0;
  const AVPixFmtDescriptor* descriptor = av.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(parameters.format));
  return descriptor != nullptr ? descriptor->comp[0].depth : 0;
}

}  // namespace

void handle_traits::Inspection::Free(AVFormatContext* context) {
  FFmpegRuntime::Api().avformat_close_input(&context);
}

std::optional<MediaInfo> MediaInspector::Inspect(const std::string& source, const MediaInspection& inspection,
                                                 std::stop_token cancel) {
  host::ThrowIfStopped(cancel);
  FFmpegError error;
  auto info = Read(source, inspection, cancel, error);
  // Read reports a cancelled run as an ordinary failure, so this second check turns it into the
  // exception. It also discards a result that was finished just as the caller cancelled.
  host::ThrowIfStopped(cancel);
  return info;
}

OptionList MediaInspector::Describe(std::string_view source, const MediaInspection& inspection) {
  // libav takes these limits in microseconds: a budget of 12 s is 12,000 ms and becomes
  // "12000000".
  const std::string budget_us = std::to_string(inspection.budget.count() * 1000);
  OptionList options;
  // Only http(s) understands "timeout" as an I/O limit; rtmp would take it as "listen".
  if (SourceAccess::Classify(source) == SourceKind::Network) options.emplace_back("timeout", budget_us);
  options.emplace_back("rw_timeout", budget_us);
  ProviderCertificates::Required(options);
  if (inspection.analyze_microseconds > 0)
    options.emplace_back("analyzeduration", std::to_string(inspection.analyze_microseconds));
  if (inspection.probe_bytes > 0) options.emplace_back("probesize", std::to_string(inspection.probe_bytes));
  return options;
}

std::optional<MediaInfo> MediaInspector::Read(const std::string& source, const MediaInspection& inspection,
                                              std::stop_token cancel, FFmpegError& error) {
  if (source.empty()) {
    error = FFmpegError::From(AVERROR(ENOENT), "avformat_open_input");
    return std::nullopt;
  }
  try {
    FFmpegRuntime::Require();
    // Declared before the context so that it is destroyed after it, also when an exception leaves
    // this block.
    InspectionGate gate(inspection.budget, std::move(cancel));
    OptionDictionary options = OptionDictionary::From(Describe(source, inspection));
    InspectionContext context = InspectionContext::Open(source, gate, options.Address(), error);
    // Remembers the step reached, so that a time-out found further down is reported against the
    // right libav call.
    const char* stage = "avformat_open_input";
    std::optional<MediaInfo> info;
    if (error.Succeeded()) {
      stage = "avformat_find_stream_info";
      info = context.Read(error);
    }
    if (info && info->duration_ms == 0 && inspection.length_from_packets &&
        SourceAccess::Classify(source) != SourceKind::Network) {
      std::error_code ignored;
      // The error_code overload does not throw; if the size cannot be read, the duration stays 0
      // and the streams are still returned.
      const auto size = std::filesystem::file_size(source, ignored);
      if (!ignored) info->duration_ms = context.LastTimestampMs(static_cast<int64_t>(size), kTailBytes);
    }
    // An interrupted packet scan ends just like the end of the file, so a result obtained after
    // the gate stopped may hold too short a duration and is dropped.
    if (info && gate.Stopped()) {
      info.reset();
      error = FFmpegError::From(AVERROR(ETIMEDOUT), stage);
    } else if (!info && error.failure == FFmpegFailure::Canceled && !gate.Cancelled()) {
      // The gate fired on its deadline, not on the caller's request: that is a time-out.
      error = FFmpegError::From(AVERROR(ETIMEDOUT), stage);
    }
    context.Close();  // before the gate it may still call, and before the options
    return info;
  } catch (const FFmpegException& failure) {
    // Exceptions of other types pass through to the caller.
    error = failure.Error();
    return std::nullopt;
  }
}

InspectionContext InspectionContext::Open(const std::string& source, const InspectionGate& gate,
                                          AVDictionary** options, FFmpegError& error) {
  const LibAv& av = FFmpegRuntime::Api();
  AVFormatContext* context = av.avformat_alloc_context();
  if (context == nullptr) {
    error = FFmpegError::From(AVERROR(ENOMEM), "avformat_alloc_context");
    return InspectionContext();
  }
  // Set before opening, because the open itself can block on I/O and has to be interruptible.
  const auto [interrupt, opaque] = gate.Callback();
  context->interrupt_callback.callback = interrupt;
  context->interrupt_callback.opaque = opaque;
  // Passes the pointer's address because avformat_open_input frees the given context and nulls the
  // pointer on failure; the handle returned below then owns nothing.
  const int result = SourceAccess::OpenInput(av, &context, source, options);
  error = FFmpegError::From(result, "avformat_open_input");
  return InspectionContext(context);
}

std::optional<MediaInfo> InspectionContext::Read(FFmpegError& error) const {
  AVFormatContext* context = Live();
  const int result = FFmpegRuntime::Api().avformat_find_stream_info(context, nullptr);
  error = FFmpegError::From(result, "avformat_find_stream_info");
  if (result < 0) return std::nullopt;
  MediaInfo info;
  info.duration_ms = MediaInfo::Milliseconds(context->duration);
  for (unsigned i = 0; i < context->nb_streams; ++i) info.streams.push_back(Describe(context->streams[i]));
  return info;
}

// Moves the demuxer to the end of the file, so call it after Read and expect no further packets
// from this context. The result is a length, not a position: a start at 1,400,000 and a last end
// at 61,400,000 microseconds give 60,000 ms.
int64_t InspectionContext::LastTimestampMs(int64_t file_bytes, int64_t tail_bytes) const {
  AVFormatContext* context = Live();
  const LibAv& av = FFmpegRuntime::Api();
  PacketHandle packet = PacketHandle::Allocate();
  const int64_t start_us = context->start_time != AV_NOPTS_VALUE ? context->start_time : 0;
  // Reads packets from where the demuxer stands to the end; the largest end in microseconds.
  const auto scan = [&]() -> std::optional<int64_t> {
    std::optional<int64_t> last;
    AVPacket* p = packet.Live();
    while (av.av_read_frame(context, p) >= 0) {
      // Falls back to the decoding time when a packet has no presentation time; with neither, it
      // is skipped.
      const int64_t stamp = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
      if (stamp != AV_NOPTS_VALUE && p->stream_index >= 0 &&
          static_cast<unsigned>(p->stream_index) < context->nb_streams) {
        const AVRational base = context->streams[p->stream_index]->time_base;
        // In a 1/90000 time base, stamp 900,000 with duration 3,600 ends at 10,040,000
        // microseconds. A negative duration counts as 0.
        const int64_t end = av.av_rescale_q(stamp + std::max<int64_t>(p->duration, 0), base, AVRational{1, 1'000'000});
        // The maximum is kept because packets arrive in decoding order and interleaved between
        // streams, so the last one read need not end last.
        if (!last || end > *last) last = end;
      }
      // Each successful read hands over a new reference, which must be released even for skipped
      // packets.
      av.av_packet_unref(p);
    }
    return last;
  };
  std::optional<int64_t> last;
  if (file_bytes > tail_bytes) {
    // With an 8 MiB tail, a 20 MiB file is read from 12 MiB on.
    const int64_t from = file_bytes - tail_bytes;
    if (av.avformat_seek_file(context, -1, 0, from, file_bytes, AVSEEK_FLAG_BYTE) >= 0) last = scan();
  }
  // Reads the whole file when it is no larger than the tail, when the byte seek failed, or when
  // the tail held no usable timestamp.
  if (!last && av.avformat_seek_file(context, -1, 0, 0, 0, AVSEEK_FLAG_BYTE) >= 0) last = scan();
  if (!last || *last <= start_us) return 0;
  return (*last - start_us) / 1000;
}

MediaStreamInfo InspectionContext::Describe(const AVStream* stream) {
  // A stream without parameters still yields an empty entry, so positions in the list stay equal
  // to the container's stream numbers.
  if (stream == nullptr || stream->codecpar == nullptr) return {};
  const LibAv& av = FFmpegRuntime::Api();
  const AVCodecParameters& parameters = *stream->codecpar;
  MediaStreamInfo info;
  const char* kind = av.av_get_media_type_string(parameters.codec_type);
  info.kind = kind != nullptr ? kind : "";
  info.codec = CodecName(av, parameters.codec_id);
  // libav returns null for an unknown profile, and a std::string must not be built from null.
  const char* profile = av.avcodec_profile_name(parameters.codec_id, parameters.profile);
  info.profile = profile != nullptr ? profile : "";
  info.language = Tag(av, stream->metadata, "language");
  info.title = Tag(av, stream->metadata, "title");
  info.bit_depth = Depth(av, parameters);
  info.channels = parameters.codec_type == AVMEDIA_TYPE_AUDIO ? parameters.ch_layout.nb_channels : 0;
  info.height = parameters.codec_type == AVMEDIA_TYPE_VIDEO ? parameters.height : 0;
  return info;
}

}  // namespace morvanta::media
