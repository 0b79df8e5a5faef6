#pragma once
// One text subtitle stream of a source, decoded and re-encoded as WebVTT for the HLS muxer's
// WebVTT rendition. Subtitles drawn as pictures are refused when the track is built. Used only on
// its run's thread.
//
// A failure while building fails the whole run (so that the opening can try again without
// subtitles); a failure while delivering one cue only drops that cue (Drop gives the log line).
#include <atomic>
#include <string>

#include "media/codec_context_handle.h"
#include "media/ffmpeg_error.h"
#include "media/ffmpeg_handles.h"
#include "media/libav.h"
#include "media/stream_copy.h"

namespace morvanta::media {

class SubtitleTrack {
 public:
  // A cue packet above this size is dropped.
  static constexpr int kCueLimit = 65536;
  // The buffer one encoded cue is written into.
  static constexpr int kEncodeBuffer = 1048576;

  SubtitleTrack() = default;
  SubtitleTrack(const SubtitleTrack&) = delete;
  SubtitleTrack& operator=(const SubtitleTrack&) = delete;

  // libav's descriptor of the codec says it is text; false when there is none.
  static bool Convertible(AVCodecID codec);
  // libav's name of the codec in lower case.
  static std::string CodecName(AVCodecID codec);

  // Sets up the decoder of `source`, the WebVTT encoder (with the decoder's styling header) and
  // the output stream `output`, which the caller created on the HLS output. After the muxer's
  // header is written, the caller gives Carrier() the output time base and the start anchor
  // (Track::Adopt).
  FFmpegError Build(AVStream* source, AVStream* output);
  // Decodes one source packet and writes the cue it completes, if any. A packet above kCueLimit
  // bytes is refused.
  FFmpegError Deliver(AVPacket* packet, AVFormatContext* output);
  // Counts a dropped cue: "subtitle cue <n> was dropped: <detail>".
  std::string Drop(const FFmpegError& error);
  int Dropped() const { return dropped_.load(); }
  // Releases the codecs and the packet; the accessors refuse afterwards.
  void Dispose();

  // Each throws ObjectDisposed once disposed.
  CodecContextHandle& Reader();
  CodecContextHandle& Writer();
  PacketHandle& Encoded();
  Track& Carrier();

  // Hands the decoder's styling header to the encoder (a copy made with libav's allocator).
  static FFmpegError CarryStyles(const AVCodecContext* reader, AVCodecContext* writer);
  // Writes one decoded cue; a cue without a start time is skipped.
  FFmpegError Encode(AVSubtitle& subtitle, AVFormatContext* output);

 private:
  void ThrowIfDisposed() const;

  CodecContextHandle reader_;
  CodecContextHandle writer_;
  PacketHandle encoded_;
  Track carrier_;
  std::atomic<int> dropped_{0};
  bool disposed_ = false;
};

}  // namespace morvanta::media
