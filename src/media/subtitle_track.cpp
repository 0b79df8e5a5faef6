/*
 * Turns text subtitle packets into WebVTT cues and writes them to an output stream. Build must
 * succeed first: it opens a decoder and an encoder and prepares the carrier track. Deliver then
 * decodes one packet, and Encode retimes the cue, encodes it into a reused packet and passes that
 * to StreamCopy, which applies the same offset and ordering rules as for copied packets. After
 * Dispose, delivering, building and the accessors throw ObjectDisposed.
 */
#include "media/subtitle_track.h"

#include <cstring>

#include "media/ffmpeg_runtime.h"

namespace morvanta::media {
namespace {

constexpr AVRational kMicroseconds{1, 1000000};
constexpr AVRational kMilliseconds{1, 1000};

}  // namespace

// Picture-based subtitle codecs lack the text property; a codec without a descriptor counts as not
// convertible too.
bool SubtitleTrack::Convertible(AVCodecID codec) {
  const AVCodecDescriptor* descriptor = FFmpegRuntime::Api().avcodec_descriptor_get(codec);
  return descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_TEXT_SUB) != 0;
}

std::string SubtitleTrack::CodecName(AVCodecID codec) {
  // avcodec_get_name does not return null, even for an id it does not know, so the string can be
  // built directly.
  std::string name = FFmpegRuntime::Api().avcodec_get_name(codec);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

FFmpegError SubtitleTrack::Build(AVStream* source, AVStream* output) {
  ThrowIfDisposed();
  const LibAv& av = FFmpegRuntime::Api();
  const AVCodecID id = source->codecpar->codec_id;
  const std::string name = CodecName(id);
  if (!Convertible(id))
    return FFmpegError::Decision(AVERROR_ENCODER_NOT_FOUND, FFmpegFailure::Unsupported,
               "subtitle codec " + name + " is drawn as pictures and cannot become WebVTT");
  const AVCodec* decoder = av.avcodec_find_decoder(id);
  if (decoder == nullptr) return FFmpegError::From(AVERROR_DECODER_NOT_FOUND, "avcodec_find_decoder(" + name + ")");
  FFmpegError error;
  reader_ = CodecContextHandle::Allocate(decoder, error);
  if (!error.Succeeded()) return error;
  error = FFmpegError::From(av.avcodec_parameters_to_context(reader_.Live(), source->codecpar),
                            "avcodec_parameters_to_context(subtitle)");
  if (!error.Succeeded()) return error;
  // The decoder needs the packets' time base to express the cue's pts in microseconds, which
  // Encode counts on.
  reader_.Live()->pkt_timebase = source->time_base;
  error = CodecContextHandle::Open(reader_, decoder, name + " subtitle decoder", {});
  if (!error.Succeeded()) return error;

  const AVCodec* encoder = av.avcodec_find_encoder(AV_CODEC_ID_WEBVTT);
  if (encoder == nullptr) return FFmpegError::From(AVERROR_ENCODER_NOT_FOUND, "avcodec_find_encoder(webvtt)");
  writer_ = CodecContextHandle::Allocate(encoder, error);
  if (!error.Succeeded()) return error;
  writer_.Live()->time_base = kMicroseconds;
  // This has to sit between the two opens: the decoder publishes its styling header when it is
  // opened, and the WebVTT encoder reads its own copy while being opened.
  error = CarryStyles(reader_.Live(), writer_.Live());
  if (!error.Succeeded()) return error;
  error = CodecContextHandle::Open(writer_, encoder, "webvtt subtitle encoder", {});
  if (!error.Succeeded()) return error;

  // The output stream is touched only from here on, once both codecs are open, so an earlier
  // failure leaves it unchanged.
  error = FFmpegError::From(av.avcodec_parameters_from_context(output->codecpar, writer_.Live()),
                            "avcodec_parameters_from_context(webvtt)");
  if (!error.Succeeded()) return error;
  output->time_base = kMicroseconds;
  output->disposition = source->disposition;
  error = FFmpegError::From(av.av_dict_copy(&output->metadata, source->metadata, 0), "av_dict_copy(subtitle)");
  if (!error.Succeeded()) return error;

  encoded_ = PacketHandle::Allocate();
  carrier_ = Track();
  carrier_.input_index = source->index;
  carrier_.output_index = output->index;
  // Encode stamps its packets in microseconds, so the carrier reads them in that unit;
  // Track::Adopt can later replace the output time base.
  carrier_.in_time_base = carrier_.filter_time_base = carrier_.out_time_base = kMicroseconds;
  return FFmpegError::Success();
}

FFmpegError SubtitleTrack::CarryStyles(const AVCodecContext* reader, AVCodecContext* writer) {
  if (reader->subtitle_header == nullptr || reader->subtitle_header_size <= 0)
    return FFmpegError::Decision(AVERROR_INVALIDDATA, FFmpegFailure::Unsupported,
               "the subtitle decoder published no styling for WebVTT to follow");
  const auto size = static_cast<std::size_t>(reader->subtitle_header_size);
  // The encoder frees the header with libav's allocator when it is freed.
  auto* header = static_cast<uint8_t*>(FFmpegRuntime::Api().av_mallocz(size + 1));
  if (header == nullptr) return FFmpegError::From(-ENOMEM, "av_mallocz(subtitle_header)");
  // A copy, because each codec context frees its own header. The extra zeroed byte ends the text
  // and is not counted: a header of 500 bytes takes 501, and the size stays 500.
  std::memcpy(header, reader->subtitle_header, size);
  writer->subtitle_header = header;
  writer->subtitle_header_size = reader->subtitle_header_size;
  return FFmpegError::Success();
}

FFmpegError SubtitleTrack::Deliver(AVPacket* packet, AVFormatContext* output) {
  ThrowIfDisposed();
  if (packet->size > kCueLimit)
    return FFmpegError::Decision(AVERROR_BUFFER_TOO_SMALL, FFmpegFailure::Unsupported,
               "the cue carries " + std::to_string(packet->size) + " bytes, more than the " +
                   std::to_string(kCueLimit) + " a cue may hold");
  const LibAv& av = FFmpegRuntime::Api();
  AVSubtitle subtitle{};
  int completed = 0;
  const int result = av.avcodec_decode_subtitle2(reader_.Live(), &subtitle, &completed, packet);
  if (result < 0) return FFmpegError::From(result, "avcodec_decode_subtitle2");
  // The decoder accepted the packet but produced no cue, which is no error; there is nothing to
  // free in that case.
  if (completed == 0) return FFmpegError::Success();
  FFmpegError written;
  // Encode can throw, for instance through the accessors, and the decoded cue holds memory that
  // only avsubtitle_free releases.
  try {
    written = Encode(subtitle, output);
  } catch (...) {
    av.avsubtitle_free(&subtitle);
    throw;
  }
  av.avsubtitle_free(&subtitle);
  return written;
}

FFmpegError SubtitleTrack::Encode(AVSubtitle& subtitle, AVFormatContext* output) {
  // A cue without a time cannot be placed in the output, so it is passed over and reported as
  // success.
  if (subtitle.pts == AV_NOPTS_VALUE) return FFmpegError::Success();
  const LibAv& av = FFmpegRuntime::Api();
  // libav's subtitle encoding wants a start_display_time of 0, so the delay moves into the pts. A
  // pts of 10,000,000 shown from 500 to 2,500 ms becomes 10,500,000, shown from 0 to 2,000 ms,
  // with a duration of 2,000,000.
  subtitle.pts += av.av_rescale_q(subtitle.start_display_time, kMilliseconds, kMicroseconds);
  subtitle.end_display_time -= subtitle.start_display_time;
  subtitle.start_display_time = 0;
  AVPacket* packet = Encoded().Live();
  FFmpegError error = FFmpegError::From(av.av_new_packet(packet, kEncodeBuffer), "av_new_packet(subtitle)");
  if (!error.Succeeded()) return error;
  const int bytes = av.avcodec_encode_subtitle(Writer().Live(), packet->data, packet->size, &subtitle);
  if (bytes <= 0) {
    av.av_packet_unref(packet);
    return FFmpegError::From(bytes, "avcodec_encode_subtitle");
  }
  // The packet was allocated at the full kEncodeBuffer size; without this the unused tail would be
  // written as part of the cue.
  av.av_shrink_packet(packet, bytes);
  packet->pts = packet->dts = subtitle.pts;
  packet->duration = av.av_rescale_q(subtitle.end_display_time, kMilliseconds, kMicroseconds);
  // Each cue can be shown without an earlier one, so each is marked as a key frame.
  packet->flags |= AV_PKT_FLAG_KEY;
  error = StreamCopy::Deliver(packet, carrier_, output);
  // The writer normally leaves the packet blank already, and unreferencing a blank packet does
  // nothing; it must be blank before the next av_new_packet, which would otherwise lose the old
  // buffer.
  av.av_packet_unref(packet);
  return error;
}

std::string SubtitleTrack::Drop(const FFmpegError& error) {
  // fetch_add returns the count before the addition, so the first dropped cue is number 1, and
  // concurrent calls get different numbers.
  const int count = dropped_.fetch_add(1) + 1;
  return "subtitle cue " + std::to_string(count) + " was dropped: " + error.detail;
}

void SubtitleTrack::Dispose() {
  encoded_.Close();
  writer_.Close();
  reader_.Close();
  carrier_.Dispose();
  disposed_ = true;
}

void SubtitleTrack::ThrowIfDisposed() const {
  if (disposed_) throw ObjectDisposed("SubtitleTrack");
}

CodecContextHandle& SubtitleTrack::Reader() {
  ThrowIfDisposed();
  return reader_;
}
CodecContextHandle& SubtitleTrack::Writer() {
  ThrowIfDisposed();
  return writer_;
}
PacketHandle& SubtitleTrack::Encoded() {
  ThrowIfDisposed();
  return encoded_;
}
Track& SubtitleTrack::Carrier() {
  ThrowIfDisposed();
  return carrier_;
}

}  // namespace morvanta::media
