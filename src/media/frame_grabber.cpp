/*
 * Turns the first video picture that can be decoded from a URL into JPEG bytes. Grab checks for
 * cancellation and passes on to Take, which opens and probes the input, picks a video stream and
 * feeds packets to the decoder until a picture comes out. Encode then scales that picture to
 * Shrink's size and runs it through the MJPEG encoder. An InspectionGate made from the budget and
 * the stop token supplies the input's interrupt callback. Most failures end in an empty result,
 * and nothing is kept between calls but the constant option list.
 */
#include "media/frame_grabber.h"

#include <cmath>

#include "host/cancellation.h"
#include "host/log.h"
#include "media/codec_context_handle.h"
#include "media/ffmpeg_error.h"
#include "media/ffmpeg_handles.h"
#include "media/ffmpeg_runtime.h"
#include "media/inspection_gate.h"

namespace morvanta::media {

const OptionList& FrameGrabber::InputOptions() {
  // Built on the first call and shared by reference afterwards. rw_timeout counts microseconds.
  static const OptionList options = {{"rw_timeout", "8000000"}, {"user_agent", "Morvanta"}, {"tls_verify", "1"}};
  return options;
}

std::optional<std::vector<uint8_t>> FrameGrabber::Grab(const std::string& url, std::chrono::milliseconds budget,
                                                       std::stop_token cancel) {
  host::ThrowIfStopped(cancel);
  return Take(url, budget, std::move(cancel));
}

std::pair<int, int> FrameGrabber::Shrink(int width, int height) {
  if (width <= 0 || height <= 0) return {0, 0};
  // Narrower pictures keep their width, so nothing is enlarged. The height is computed in double,
  // which keeps the product from overflowing an int: 480x854 gives 320 * 854 / 480 = 569.33,
  // rounded to 569.
  int w = std::min(width, kMaxWidth);
  // nearbyint rounds halves to even in the default rounding mode.
  int h = static_cast<int>(std::nearbyint(static_cast<double>(w) * height / width));
  // Dropping the odd pixel turns 320x569 into 320x568; even sides suit chroma planes that are
  // halved in both directions.
  w -= w % 2;
  h -= h % 2;
  // A very flat picture can reach height 0 here: 1000x1 rounds to 320x0 and is returned as 320x2.
  return {std::max(w, 2), std::max(h, 2)};
}

AVPixelFormat FrameGrabber::PictureFormat(const AVCodec* encoder) {
  // FFmpeg 5.1 states an encoder's formats in its own list, ended by AV_PIX_FMT_NONE.
  if (encoder == nullptr || encoder->pix_fmts == nullptr || encoder->pix_fmts[0] == AV_PIX_FMT_NONE) {
    return AV_PIX_FMT_YUVJ420P;
  }
  return encoder->pix_fmts[0];
}

std::optional<std::vector<uint8_t>> FrameGrabber::Encode(const AVFrame* picture) {
  const LibAv& av = FFmpegRuntime::Api();
  const auto [width, height] = Shrink(picture->width, picture->height);
  // Shrink returns zero for both sides or for neither, so testing the width covers the height.
  if (width == 0) return std::nullopt;
  const AVCodec* encoder = av.avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (encoder == nullptr) return std::nullopt;
  const AVPixelFormat format = PictureFormat(encoder);
  // The scaler converts the pixel format along with the size, from the decoder's to the one the
  // encoder takes.
  ScalerHandle scaler = ScalerHandle::Between(picture->width, picture->height, picture->format, width, height, format);
  if (scaler.IsInvalid()) return std::nullopt;

  FrameHandle small = FrameHandle::Allocate();
  AVFrame* frame = small.Live();
  frame->width = width;
  frame->height = height;
  frame->format = format;
  // Size and format must be set before this call, which derives the plane sizes from them.
  if (av.av_frame_get_buffer(frame, 0) < 0) return std::nullopt;
  if (av.sws_scale(scaler.Get(), picture->data, picture->linesize, 0, picture->height, frame->data,
                   frame->linesize) < 1) {
    return std::nullopt;
  }

  FFmpegError error;
  CodecContextHandle context = CodecContextHandle::Allocate(encoder, error);
  if (!error.Succeeded()) return std::nullopt;
  AVCodecContext* encoding = context.Live();
  encoding->width = width;
  encoding->height = height;
  encoding->pix_fmt = format;
  // The encoder needs a time base to open; with a single picture at pts 0 its value has no further
  // effect.
  encoding->time_base = AVRational{1, 1};
  encoding->color_range = AVCOL_RANGE_JPEG;
  // Selects a constant quantiser taken from global_quality instead of aiming at a bit rate.
  encoding->flags |= AV_CODEC_FLAG_QSCALE;
  encoding->global_quality = kQuality;
  // Frame threads would keep the one packet back until the encoder is flushed; one small picture
  // needs no threads at all.
  encoding->thread_count = 1;
  if (!CodecContextHandle::Open(context, encoder, "preview encoder", {}).Succeeded()) return std::nullopt;

  // With a fixed quantiser the encoder reads the quality from the frame, so the context's value is
  // repeated here.
  frame->quality = encoding->global_quality;
  frame->pts = 0;
  if (av.avcodec_send_frame(encoding, frame) < 0) return std::nullopt;
  PacketHandle packet = PacketHandle::Allocate();
  // One frame in gives one packet out without a flush, as MJPEG codes each picture on its own and
  // no frame threads are in use.
  if (av.avcodec_receive_packet(encoding, packet.Live()) < 0) return std::nullopt;
  const AVPacket* jpeg = packet.Live();
  // The bytes are copied out because they belong to the packet, which does not outlive this
  // function.
  return std::vector<uint8_t>(jpeg->data, jpeg->data + jpeg->size);
}

std::optional<std::vector<uint8_t>> FrameGrabber::Take(const std::string& url, std::chrono::milliseconds budget,
                                                       std::stop_token cancel) {
  const LibAv& av = FFmpegRuntime::Api();
  // Declared before the input so that it is destroyed after it: the input holds the callback and
  // pointer taken from this gate.
  InspectionGate gate(budget, cancel);
  OptionDictionary options = OptionDictionary::From(InputOptions());
  const auto [interrupt, opaque] = gate.Callback();
  FFmpegError error;
  InputContextHandle input = InputContextHandle::Open(url, interrupt, opaque, options.Address(), error);
  if (!error.Succeeded()) {
    host::LogLine("[preview] the channel would not open: " + error.detail);
    return std::nullopt;
  }
  AVFormatContext* context = input.Live();
  // Some inputs reveal their codec parameters only in their packets, so this reads ahead. What it
  // reads is buffered and still comes out of av_read_frame below.
  if (const int found = av.avformat_find_stream_info(context, nullptr); found < 0) {
    host::LogLine("[preview] the channel said nothing about itself: " +
                  FFmpegError::From(found, "avformat_find_stream_info").detail);
    return std::nullopt;
  }
  const int index = av.av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return std::nullopt;
  const AVStream* stream = context->streams[index];
  const AVCodec* decoder = av.avcodec_find_decoder(stream->codecpar->codec_id);
  if (decoder == nullptr) return std::nullopt;

  CodecContextHandle decoding = CodecContextHandle::Allocate(decoder, error);
  if (!error.Succeeded()) return std::nullopt;
  AVCodecContext* codec = decoding.Live();
  if (av.avcodec_parameters_to_context(codec, stream->codecpar) < 0) return std::nullopt;
  // avcodec_parameters_to_context does not carry the time base over, so it is set separately.
  codec->pkt_timebase = stream->time_base;
  // Frame threads would hold the first picture back until each of them has one; slices do not.
  codec->thread_count = 0;
  codec->thread_type = FF_THREAD_SLICE;
  if (!CodecContextHandle::Open(decoding, decoder, "preview decoder", {}).Succeeded()) return std::nullopt;

  PacketHandle packet = PacketHandle::Allocate();
  FrameHandle frame = FrameHandle::Allocate();
  // The limit counts packets of all streams, sound included, so an input that never yields a
  // picture still ends.
  for (int read = 0; read < kMaxPackets; ++read) {
    // The gate is asked first: once it reports a stop the result is none, and the throwing check
    // below is not reached.
    if (gate.Stopped()) return std::nullopt;
    host::ThrowIfStopped(cancel);
    // av_read_frame overwrites the packet without releasing it, so the previous data has to be
    // dropped first.
    av.av_packet_unref(packet.Live());
    if (av.av_read_frame(context, packet.Live()) < 0) return std::nullopt;
    // A packet the decoder refuses is skipped, not fatal, so a damaged start can be followed by a
    // usable picture.
    if (packet.Live()->stream_index != index || av.avcodec_send_packet(codec, packet.Live()) < 0) continue;
    av.av_frame_unref(frame.Live());
    const int received = av.avcodec_receive_frame(codec, frame.Live());
    // The decoder wants more input before it can give a picture.
    if (received == AVERROR(EAGAIN)) continue;
    if (received < 0) return std::nullopt;
    // The first picture decides: if Encode fails, no later one is tried.
    return Encode(frame.Live());
  }
  return std::nullopt;
}

}  // namespace morvanta::media
