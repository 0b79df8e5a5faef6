/*
 * Carries out one transcode into HLS on a thread of its own. EncodeRun::Begin creates the shared
 * state and starts the thread, where an Encoder opens the source, builds a Leg for each carried
 * stream and writes the output header. It then pumps packets: a converting leg passes them through
 * decoder, filter graph and encoder, a copying leg straight to the output. When the source ends,
 * the converting legs are drained and the trailer is written. The streams have to be complete
 * before the header, and the tracks learn their final time bases only after it.
 */
#include "media/encode_run.h"

#include <atomic>
#include <filesystem>
#include <optional>

#include "host/cancellation.h"
#include "host/log.h"
#include "host/trace.h"
#include "media/abort_flag.h"
#include "media/codec_context_handle.h"
#include "media/encode_pipeline.h"
#include "media/encode_settings.h"
#include "media/ffmpeg_handles.h"
#include "media/ffmpeg_runtime.h"
#include "media/filter_chain.h"
#include "media/filter_graph.h"
#include "media/hardware_device.h"
#include "media/hls_output.h"
#include "media/rendition_alignment.h"
#include "media/run_lifetime.h"
#include "media/segment_schedule.h"
#include "media/source_streams.h"
#include "media/stream_choice.h"
#include "media/stream_copy.h"
#include "media/subtitle_track.h"

namespace morvanta::media {

// Everything the run's thread touches; held by the thread and by the handle, so either may go
// first.
struct EncodeRun::State : RunState {
  State(EncodePlan p, int i) : RunState(i), plan(std::move(p)) {}
  // The Encoder keeps a reference to this plan for the whole run, so it stays unchanged once the
  // state is made.
  const EncodePlan plan;
};

namespace {

// Atomic, so runs begun on several threads at once get different numbers. Begin adds 1 to the old
// value, which makes the first id 1.
std::atomic<int> g_next_id{0};

FFmpegError Canceled() { return FFmpegError::Decision(0, FFmpegFailure::Canceled, ""); }

// Marks a failure as concerning the video encoder and passes a success through untouched, so it
// can wrap a result without a check beforehand.
FFmpegError AboutEncoder(FFmpegError error) {
  if (!error.Succeeded()) error.about_video_encoder = true;
  return error;
}

// True for the outcomes after which the converting legs are still drained. Cancellation and every
// other failure skip that step.
bool Ends(const FFmpegError& error) {
  return error.Succeeded() || error.failure == FFmpegFailure::EndOfStream;
}

// One output stream of the run: converted (decoder, graph, encoder) or copied. Its copy state
// (indexes, time bases, start offset, the key-frame gate, the AAC framing filter) is a Track, so
// converted and copied packets are written alike.
struct Leg {
  Track track;
  CodecContextHandle decoder;
  CodecContextHandle encoder;
  FilterGraphHandle graph;
  FrameHandle frame;
  FrameHandle filtered;
  bool converts = false;
  // The unit of the encoder's packets. Deliver rescales frames into it and hands it to
  // StreamCopy::Write along with each packet.
  AVRational encoder_time_base{1, 1};
  // On the converted picture leg of a run that starts a new playlist: the frames made key frames,
  // where the output's segments begin.
  std::optional<SegmentSchedule> key_frames;

  Leg() = default;
  Leg(Leg&&) = default;
  Leg& operator=(Leg&&) = default;
  // Frees the filtered frame, the decoded frame, the graph, the encoder, the decoder and the
  // framing filter, in this order.
  ~Leg() {
    filtered.Close();
    frame.Close();
    graph.Free();
    encoder.Close();
    decoder.Close();
    track.Dispose();
  }

  // The leg converts from now on, its encoder working in `time_base`.
  void Encodes(AVRational time_base) {
    // Reached through Publish only, once the encoder is open. A copied leg never gets here and so
    // holds no frames.
    encoder_time_base = time_base;
    if (frame.IsInvalid()) frame = FrameHandle::Allocate();
    if (filtered.IsInvalid()) filtered = FrameHandle::Allocate();
    converts = true;
  }
};

class Encoder {
 public:
  explicit Encoder(EncodeRun::State& state) : s_(state), plan_(state.plan), av_(FFmpegRuntime::Api()) {}

  FFmpegError Encode() {
    const RemuxPlan& output = plan_.output;
    // A plan with nothing to convert is refused before the source is opened.
    if (!plan_.video.Encodes() && plan_.copy_audio)
      return FFmpegError::Decision(AVERROR_ENCODER_NOT_FOUND, FFmpegFailure::Unsupported,
                 "the plan encodes neither the picture nor the sound");
    // Declared before the registration, whose callback refers to it: locals are destroyed in
    // reverse order, so the callback is gone before the flag. Both exist before the source is
    // opened, so a stop can already raise the flag during the opening.
    AbortFlag abort;
    RunLifetime::Registration stop = s_.lifetime.WhileRunning([&abort] { abort.Raise(); });

    RunSource opened;
    const FFmpegError error = s_.OpenSource(output, abort, {}, opened);
    if (!error.Succeeded()) return error;
    const std::vector<TrackKind>& kinds = opened.kinds;
    const std::vector<int>& carried = opened.carried;
    // A rung without a carried picture is an error; the run does not quietly go on with the sound
    // alone.
    if (plan_.video.Encodes() && !StreamChoice::Carries(kinds, carried, TrackKind::Video))
      return FFmpegError::Decision(AVERROR_STREAM_NOT_FOUND, FFmpegFailure::Unsupported,
                                   "the source carries no video to convert");
    return Convert(opened.in, kinds, carried, opened.subtitle_input);
  }

 private:
  // Sets up device, output, legs, subtitle and header in the order they depend on each other, then
  // moves the packets. Each failure up to and including the header returns without a trailer,
  // because av_write_trailer may only follow a header that was written successfully.
  FFmpegError Convert(AVFormatContext* in, const std::vector<TrackKind>& kinds, const std::vector<int>& carried,
                      int subtitle_input) {
    const RemuxPlan& output = plan_.output;
    FFmpegError error;
    // Declared ahead of the legs and thus released after the graphs and encoders that were set up
    // with it. It stays invalid for a software rung.
    HardwareDeviceHandle device;
    if (plan_.video.Hardware()) {
      device = HardwareDeviceHandle::Create(plan_.video.hardware_kind, plan_.video.hardware_device, error);
      if (!error.Succeeded()) return AboutEncoder(EncodeSettings::Unavailable(error));
    }
    // Declared before the output, which writes through it until it is freed.
    RenditionAlignment alignment(RenditionAlignment::MpegTsAtZero(output.Fmp4(), EncodeRun::kMuxingDelay));
    OutputContextHandle muxer = OutputContextHandle::Create("hls", HlsOutput::PlaylistPath(output), error);
    if (!error.Succeeded()) return error;
    AVFormatContext* out = muxer.Live();
    // In microseconds. The alignment above was given the same constant, so a change to it reaches
    // both.
    out->max_delay = EncodeRun::kMuxingDelay;
    if (output.Subtitles()) alignment.Attach(out);

    std::vector<Leg> legs;
    // Room for all legs at once, so emplace_back need not move legs that are already built.
    legs.reserve(carried.size());
    error = Build(in, out, carried, legs, device.IsInvalid() ? nullptr : &device);
    if (!error.Succeeded()) return error;
    SubtitleTrack subtitle;
    // The subtitle's stream is added after those of the legs, so the legs keep the output indexes
    // 0, 1 and so on, in the order of `carried`.
    if (subtitle_input >= 0) {
      error = StreamChoice::Wording(Spell(in, out, subtitle_input, subtitle));
      if (!error.Succeeded()) return error;
    }
    Seek(in);
    // A stop requested during the setup or the seek ends the run here, before the session folder
    // is created and the header written.
    if (s_.lifetime.Stopping()) return Canceled();

    std::filesystem::create_directories(output.session_directory);
    const bool carries_video = StreamChoice::Carries(kinds, carried, TrackKind::Video);
    const bool new_playlist = HlsOutput::StartsNewPlaylist(output, carries_video);
    // The first picture track points to this schedule, so it has to live until the pump and the
    // flush are done.
    SegmentSchedule cuts;
    if (new_playlist)
      for (Leg& leg : legs)
        if (kinds[static_cast<std::size_t>(leg.track.input_index)] == TrackKind::Video) {
          leg.track.cuts = &cuts;  // the muxer cuts by its first picture stream
          // A second schedule, separate from `cuts`: Pull asks it about frames on their way into
          // the encoder, which happens earlier than the writing of the packets made from them.
          // Only the first picture leg gets either one.
          if (leg.converts) leg.key_frames.emplace();
          break;
        }
    OptionDictionary options = OptionDictionary::From(HlsOutput::MuxerOptions(
        output, carries_video, StreamChoice::Carries(kinds, carried, TrackKind::Audio), new_playlist));
    error = FFmpegError::From(av_.avformat_write_header(out, options.Address()), "avformat_write_header");
    if (!error.Succeeded()) {
      error.about_output_header = true;
      return error;
    }
    // avformat_write_header leaves in the dictionary only the entries it did not use, so this must
    // come after it.
    RunState::Report(options, "encode", "hls", s_.log);
    host::TraceLine("output header written at " + RunState::Seconds(s_.lifetime.Elapsed()) + "s");

    // The same anchor that Seek aims for. The tracks count from the wanted position, not from the
    // possibly earlier point where the seek landed.
    const int64_t anchor = StreamChoice::Anchor(in->start_time, output.offset_ms);
    // Writing the header may change a stream's time base, so it is read back from the output here
    // and not taken from what Publish set.
    for (Leg& leg : legs) leg.track.Adopt(out->streams[leg.track.output_index]->time_base, anchor);
    if (subtitle_input >= 0) {
      Track& carrier = subtitle.Carrier();
      carrier.Adopt(out->streams[carrier.output_index]->time_base, anchor);
    }

    const FFmpegError pumped = Pump(in, out, legs, subtitle_input >= 0 ? &subtitle : nullptr);
    if (Ends(pumped)) {
      const FFmpegError flushed = Flush(out, legs);
      // A failed flush is only logged; the result of the run remains that of the pump.
      if (!flushed.Succeeded()) s_.log.Add(flushed.detail);
    }
    // A canceled run also gets its trailer, though its legs are not drained. After any other
    // failure none is written.
    if (Ends(pumped) || pumped.failure == FFmpegFailure::Canceled) av_.av_write_trailer(out);
    if (subtitle_input >= 0) subtitle.Dispose();
    return pumped;
  }

  // Adds one output stream per carried input, in the given order, and stops at the first failure.
  // The legs built so far stay in `legs` and are freed by the caller's vector.
  FFmpegError Build(AVFormatContext* in, AVFormatContext* out, const std::vector<int>& carried,
                    std::vector<Leg>& legs, const HardwareDeviceHandle* device) {
    for (const int index : carried) {
      AVStream* source = in->streams[index];
      AVStream* stream = av_.avformat_new_stream(out, nullptr);
      if (stream == nullptr) return FFmpegError::From(AVERROR(ENOMEM), "avformat_new_stream");
      Leg& leg = legs.emplace_back();
      leg.track.input_index = index;
      leg.track.output_index = stream->index;
      // Starting values only: Copied replaces the filter's time base if it creates a filter,
      // Publish the encoder's, and Adopt supplies the output's after the header.
      leg.track.in_time_base = leg.track.filter_time_base = leg.track.out_time_base = source->time_base;
      leg.encoder_time_base = source->time_base;
      FFmpegError error;
      // Every carried stream that is not sound goes the way of the picture.
      if (source->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
        error = plan_.copy_audio ? Copied(source, stream, leg) : Audio(source, stream, leg, out);
      else
        error = plan_.video.Encodes() ? Video(in, source, stream, leg, out, device) : Copied(source, stream, leg);
      if (!error.Succeeded()) return error;
    }
    return FFmpegError::Success();
  }

  // Shared by picture and sound. `source` is given for a picture only, where the frame rate is
  // guessed from the container; for sound it is null and the rate is left alone.
  FFmpegError Decoder(AVStream* stream, Leg& leg, AVFormatContext* source) {
    const AVCodecParameters* parameters = stream->codecpar;
    const AVCodec* codec = av_.avcodec_find_decoder(parameters->codec_id);
    if (codec == nullptr)
      return FFmpegError::From(AVERROR_DECODER_NOT_FOUND,
                               std::string("avcodec_find_decoder(") + av_.avcodec_get_name(parameters->codec_id) + ")");
    FFmpegError error;
    leg.decoder = CodecContextHandle::Allocate(codec, error);
    if (!error.Succeeded()) return error;
    AVCodecContext* decoder = leg.decoder.Live();
    error = FFmpegError::From(av_.avcodec_parameters_to_context(decoder, parameters), "avcodec_parameters_to_context");
    if (!error.Succeeded()) return error;
    // The codec parameters do not tell in which unit the packets are stamped, for instance 1/90000
    // s in MPEG-TS, so the decoder is told before it is opened.
    decoder->pkt_timebase = stream->time_base;
    if (source != nullptr) decoder->framerate = av_.av_guess_frame_rate(source, stream, nullptr);
    return CodecContextHandle::Open(leg.decoder, codec, "decoder", {});
  }

  // Each stage is set up from the one before: the graph from the decoder's size, format and rate,
  // the encoder from what leaves the graph. The graph therefore has to exist before the encoder is
  // configured.
  FFmpegError Video(AVFormatContext* in, AVStream* source, AVStream* stream, Leg& leg, AVFormatContext* out,
                    const HardwareDeviceHandle* device) {
    FFmpegError error = Decoder(source, leg, in);
    if (!error.Succeeded()) return error;
    const AVCodecContext* decoder = leg.decoder.Live();
    const EncoderRung& rung = plan_.video;
    const AVCodec* codec = av_.avcodec_find_encoder_by_name(rung.name.c_str());
    if (codec == nullptr)
      return AboutEncoder(
          FFmpegError::From(AVERROR_ENCODER_NOT_FOUND, "avcodec_find_encoder_by_name(" + rung.name + ")"));

    int format = AV_PIX_FMT_NONE;
    if (rung.Hardware()) {
      format = EncodeSettings::HardwareFormat(rung.hardware_kind);
    } else {
      // libx264 also takes 10-bit and 4:2:2/4:4:4 pictures, and then writes H.264 profiles players
      // do not decode: its pictures are always converted to 8-bit 4:2:0.
      const int wanted = rung.name == "libx264" ? AV_PIX_FMT_YUV420P : decoder->pix_fmt;
      format = EncodeSettings::ChoosePixelFormat(EncodeRun::Supported(codec, CodecConfig::PixelFormat), wanted,
                                                 &EncodeSettings::Accelerated);
    }
    const std::string source_args =
        FilterChain::VideoSource(decoder->width, decoder->height, decoder->pix_fmt, source->time_base,
                                 decoder->sample_aspect_ratio, decoder->framerate);
    leg.graph = FilterGraphHandle::CreateVideo(source_args, rung.chain, format, device, error);
    if (!error.Succeeded()) return AboutEncoder(EncodeSettings::Unavailable(error));

    leg.encoder = CodecContextHandle::Allocate(codec, error);
    if (!error.Succeeded()) return error;
    AVCodecContext* encoder = leg.encoder.Live();
    AVFilterContext* sink = leg.graph.Sink();
    // Size, rate and time base are taken from the sink because the rung's chain may change them.
    // If it scales 1920x1080 to 1280x720, the encoder must be opened for 1280x720.
    const AVRational frame_rate = av_.av_buffersink_get_frame_rate(sink);
    encoder->width = av_.av_buffersink_get_w(sink);
    encoder->height = av_.av_buffersink_get_h(sink);
    encoder->pix_fmt = static_cast<AVPixelFormat>(format);
    encoder->sample_aspect_ratio = decoder->sample_aspect_ratio;
    encoder->framerate = frame_rate;
    encoder->time_base = EncodeSettings::TimeBase(frame_rate, av_.av_buffersink_get_time_base(sink));
    // Without a positive bitrate the encoder keeps its default, or follows the rung's options.
    if (rung.bitrate > 0) encoder->bit_rate = rung.bitrate;
    // A count of frames: at 25 frames a second, a spacing of two seconds would be 50. Setting the
    // largest and the smallest distance to the same number asks for evenly spaced key frames. A
    // result of 0 or less leaves the encoder's own spacing.
    const int gop = EncodeSettings::KeyFrameEvery(frame_rate, EncodeRun::kKeyFrameSeconds);
    if (gop > 0) {
      encoder->gop_size = gop;
      encoder->keyint_min = gop;
      // No extra key frames at scene cuts; an encoder without these options keeps its own rule.
      if (encoder->priv_data != nullptr) {
        av_.av_opt_set_int(encoder->priv_data, "sc_threshold", 0, 0);
        av_.av_opt_set_int(encoder->priv_data, "scenecut", 0, 0);
      }
    }
    if (device != nullptr) {
      // A hardware encoder takes its pictures from the graph's frame pool. The sink only lends
      // this reference, so the encoder gets one of its own, which is released together with it.
      AVBufferRef* frames = av_.av_buffersink_get_hw_frames_ctx(sink);
      if (frames == nullptr)
        return AboutEncoder(FFmpegError::From(AVERROR_ENCODER_NOT_FOUND, "av_buffersink_get_hw_frames_ctx"));
      encoder->hw_frames_ctx = av_.av_buffer_ref(frames);
      if (encoder->hw_frames_ctx == nullptr)
        return AboutEncoder(FFmpegError::From(AVERROR(ENOMEM), "av_buffer_ref(hw_frames_ctx)"));
    }
    // Has to come before Open, since the encoder reads the flag when it is opened.
    Announce(out, encoder);
    error = CodecContextHandle::Open(leg.encoder, codec, rung.name, rung.options);
    if (!error.Succeeded()) return AboutEncoder(EncodeSettings::Unavailable(error));
    return Publish(stream, leg);
  }

  // Unlike in Video, the encoder is opened before the graph is made, because the graph needs the
  // encoder's frame size.
  FFmpegError Audio(AVStream* source, AVStream* stream, Leg& leg, AVFormatContext* out) {
    FFmpegError error = Decoder(source, leg, nullptr);
    if (!error.Succeeded()) return error;
    AVCodecContext* decoder = leg.decoder.Live();
    const AVCodec* codec = av_.avcodec_find_encoder_by_name("aac");
    if (codec == nullptr) return FFmpegError::From(AVERROR_ENCODER_NOT_FOUND, "avcodec_find_encoder_by_name(aac)");
    leg.encoder = CodecContextHandle::Allocate(codec, error);
    if (!error.Succeeded()) return error;
    AVCodecContext* encoder = leg.encoder.Live();

    // Some sources state only how many channels they have. The default layout for that number,
    // such as stereo for 2, takes its place, since the graph's source arguments and perhaps the
    // encoder need a definite one. The count is read first because uninit clears it.
    if (decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      const int count = decoder->ch_layout.nb_channels;
      av_.av_channel_layout_uninit(&decoder->ch_layout);
      av_.av_channel_layout_default(&decoder->ch_layout, count);
    }
    encoder->sample_rate =
        EncodeSettings::ChooseSampleRate(EncodeRun::Supported(codec, CodecConfig::SampleRate), decoder->sample_rate);
    encoder->sample_fmt = static_cast<AVSampleFormat>(EncodeSettings::ChooseSampleFormat(
        EncodeRun::Supported(codec, CodecConfig::SampleFormat), decoder->sample_fmt));
    const int channels = decoder->ch_layout.nb_channels;
    // Mono and stereo stay as they are, and any other count becomes 2: a source with 6 channels is
    // encoded as stereo, at the bitrate chosen for two channels.
    const int channels_out = channels == 1 || channels == 2 ? channels : 2;
    encoder->bit_rate = EncodeSettings::AudioBitrateFor(channels_out);
    encoder->time_base = AVRational{1, encoder->sample_rate};
    AVChannelLayout stereo{};
    av_.av_channel_layout_default(&stereo, 2);
    // The encoder gets its own copy of the layout, so the temporary stereo one can be released
    // right after, whether or not the copy succeeded.
    error = FFmpegError::From(
        av_.av_channel_layout_copy(&encoder->ch_layout, channels_out == channels ? &decoder->ch_layout : &stereo),
        "av_channel_layout_copy");
    av_.av_channel_layout_uninit(&stereo);
    if (!error.Succeeded()) return error;

    Announce(out, encoder);
    // Opening settles encoder->frame_size, 1024 samples for AAC-LC. The graph below is given that
    // number, as the encoder expects frames of that size.
    error = CodecContextHandle::Open(leg.encoder, codec, "aac", {});
    if (!error.Succeeded()) return EncodeSettings::Unavailable(error);
    const char* format_name = av_.av_get_sample_fmt_name(decoder->sample_fmt);
    const std::string source_args =
        FilterChain::AudioSource(source->time_base, decoder->sample_rate, format_name != nullptr ? format_name : "s16",
                                 EncodeRun::LayoutName(decoder->ch_layout));
    // "anull" changes nothing itself; the sample format, layout and rate the encoder needs are
    // passed as the graph's output.
    leg.graph = FilterGraphHandle::CreateAudio(source_args, "anull", encoder->sample_fmt,
                                               EncodeRun::LayoutName(encoder->ch_layout), encoder->sample_rate,
                                               encoder->frame_size, error);
    if (!error.Succeeded()) return EncodeSettings::Unavailable(error);
    return Publish(stream, leg);
  }

  // The muxer wants codec headers out of band: the encoder writes them once.
  static void Announce(const AVFormatContext* out, AVCodecContext* encoder) {
    if ((out->oformat->flags & AVFMT_GLOBALHEADER) != 0) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }

  // Call it only once the encoder is open: its out-of-band headers exist from then on, and the
  // copied parameters carry them to the muxer.
  FFmpegError Publish(AVStream* stream, Leg& leg) {
    const AVCodecContext* encoder = leg.encoder.Live();
    const FFmpegError error =
        FFmpegError::From(av_.avcodec_parameters_from_context(stream->codecpar, encoder), "avcodec_parameters_from_context");
    if (!error.Succeeded()) return error;
    // A proposal to the muxer, which may choose another unit when the header is written.
    stream->time_base = encoder->time_base;
    leg.Encodes(encoder->time_base);
    return FFmpegError::Success();
  }

  // Describes the output stream by the source's parameters, with no decoder or encoder. MPEG-TS
  // needs no more than that; fragmented MP4 needs the HEVC tag or the AAC filter set up further
  // down.
  FFmpegError Copied(const AVStream* source, AVStream* stream, Leg& leg) {
    FFmpegError error =
        FFmpegError::From(av_.avcodec_parameters_copy(stream->codecpar, source->codecpar), "avcodec_parameters_copy");
    if (!error.Succeeded()) return error;
    // A tag from the source's container may not be valid in the output; with 0 the muxer picks its
    // own.
    stream->codecpar->codec_tag = 0;
    stream->disposition = source->disposition;
    stream->avg_frame_rate = source->avg_frame_rate;
    stream->r_frame_rate = source->r_frame_rate;
    stream->sample_aspect_ratio = source->sample_aspect_ratio;
    error = FFmpegError::From(av_.av_dict_copy(&stream->metadata, source->metadata, 0), "av_dict_copy");
    if (!error.Succeeded()) return error;
    if (!plan_.output.Fmp4()) return FFmpegError::Success();
    const AVCodecParameters* parameters = source->codecpar;
    if (parameters->codec_type == AVMEDIA_TYPE_VIDEO && parameters->codec_id == AV_CODEC_ID_HEVC)
      stream->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
    if (parameters->codec_type != AVMEDIA_TYPE_AUDIO || parameters->codec_id != AV_CODEC_ID_AAC)
      return FFmpegError::Success();
    // AAC from MPEG-TS carries an ADTS header on each frame, whereas MP4 wants bare frames and one
    // description up front. The filter strips the former and produces the latter.
    leg.track.filter = BitStreamFilterHandle::Create("aac_adtstoasc", error);
    if (!error.Succeeded()) return error;
    AVBSFContext* filter = leg.track.filter.Live();
    // The input parameters and time base must be in place before Initialize, which works out
    // par_out and time_base_out from them.
    error = FFmpegError::From(av_.avcodec_parameters_copy(filter->par_in, source->codecpar),
                              "avcodec_parameters_copy(bsf)");
    if (!error.Succeeded()) return error;
    filter->time_base_in = source->time_base;
    error = leg.track.filter.Initialize();
    if (!error.Succeeded()) return error;
    error = FFmpegError::From(av_.avcodec_parameters_copy(stream->codecpar, filter->par_out),
                              "avcodec_parameters_copy(bsf out)");
    if (!error.Succeeded()) return error;
    // The second copy overwrote the tag cleared above, so it is cleared again.
    stream->codecpar->codec_tag = 0;
    leg.track.filter_time_base = filter->time_base_out;
    return FFmpegError::Success();
  }

  FFmpegError Spell(AVFormatContext* in, AVFormatContext* out, int subtitle_input, SubtitleTrack& subtitle) {
    AVStream* stream = av_.avformat_new_stream(out, nullptr);
    if (stream == nullptr) return FFmpegError::From(AVERROR(ENOMEM), "avformat_new_stream(subtitle)");
    return subtitle.Build(in->streams[subtitle_input], stream);
  }

  // An offset below 1 ms reads from the start. Otherwise the range from INT64_MIN to the anchor
  // asks for a point at or before the wanted one, so nothing after it is missed. A failed seek is
  // logged and the run goes on with the source as it stands.
  void Seek(AVFormatContext* in) {
    if (plan_.output.offset_ms < 1) return;
    const int64_t anchor = StreamChoice::Anchor(in->start_time, plan_.output.offset_ms);
    const int result = av_.avformat_seek_file(in, -1, INT64_MIN, anchor, anchor, 0);
    if (result < 0) s_.log.Add(FFmpegError::From(result, "avformat_seek_file").detail);
  }

  // There is no successful return: the loop runs until NextPacket or a delivery fails, and
  // EndOfStream is the ordinary way out, which Ends accepts.
  FFmpegError Pump(AVFormatContext* in, AVFormatContext* out, std::vector<Leg>& legs, SubtitleTrack* subtitle) {
    PacketHandle packet_handle = PacketHandle::Allocate();
    // Takes the encoder's output while `packet` still holds the input it came from.
    PacketHandle spare_handle = PacketHandle::Allocate();
    AVPacket* packet = packet_handle.Live();
    AVPacket* spare = spare_handle.Live();
    while (true) {
      const FFmpegError next = s_.NextPacket(in, out, packet, subtitle);
      if (!next.Succeeded()) return next;
      Leg* leg = Find(legs, packet->stream_index);
      // A leg starts at its first key packet, because a picture cannot be decoded from the middle
      // of a group. Earlier packets are dropped, as are those of streams without a leg.
      if (leg == nullptr || (!leg->track.started && (packet->flags & AV_PKT_FLAG_KEY) == 0)) {
        av_.av_packet_unref(packet);
        continue;
      }
      leg->track.started = true;
      const FFmpegError delivered =
          leg->converts ? Decode(*leg, packet, spare, out) : StreamCopy::Deliver(packet, leg->track, out);
      // Released before the result is looked at, so a failed delivery leaves nothing behind in it.
      av_.av_packet_unref(packet);
      if (!delivered.Succeeded()) return delivered;
    }
  }

  static Leg* Find(std::vector<Leg>& legs, int stream_index) {
    for (Leg& leg : legs)
      if (leg.track.input_index == stream_index) return &leg;
    return nullptr;
  }

  // Decodes `packet` (none: the end of the stream) and passes every frame through the graph.
  FFmpegError Decode(Leg& leg, AVPacket* packet, AVPacket* spare, AVFormatContext* out) {
    AVCodecContext* decoder = leg.decoder.Live();
    const int sent = av_.avcodec_send_packet(decoder, packet);
    // A damaged packet is skipped and the run continues with the next one.
    if (sent == AVERROR_INVALIDDATA) return FFmpegError::Success();
    if (sent < 0 && sent != AVERROR_EOF) return FFmpegError::From(sent, "avcodec_send_packet");
    AVFrame* frame = leg.frame.Live();
    while (true) {
      const int received = av_.avcodec_receive_frame(decoder, frame);
      // EAGAIN means that the decoder wants another packet, AVERROR_EOF that it is fully drained.
      // Both end this call normally.
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return FFmpegError::Success();
      if (received == AVERROR_INVALIDDATA) {
        av_.av_frame_unref(frame);
        return FFmpegError::Success();
      }
      if (received < 0) return FFmpegError::From(received, "avcodec_receive_frame");
      // A frame may come without a pts of its own. The decoder's best estimate takes its place, as
      // the graph and the key-frame schedule go by pts.
      frame->pts = frame->best_effort_timestamp;
      const int pushed = av_.av_buffersrc_add_frame_flags(leg.graph.Source(), frame, 0);
      // With flags 0 the graph takes over the frame's reference and leaves it empty. The unref
      // matters when the push failed and does no harm otherwise.
      av_.av_frame_unref(frame);
      if (pushed < 0) return FFmpegError::From(pushed, "av_buffersrc_add_frame_flags");
      // The graph is emptied after each frame, so frames do not pile up in it.
      const FFmpegError pulled = Pull(leg, spare, out);
      if (!pulled.Succeeded()) return pulled;
    }
  }

  // Encodes every frame the graph has ready.
  FFmpegError Pull(Leg& leg, AVPacket* spare, AVFormatContext* out) {
    AVFilterContext* sink = leg.graph.Sink();
    AVFrame* filtered = leg.filtered.Live();
    while (true) {
      const int result = av_.av_buffersink_get_frame(sink, filtered);
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return FFmpegError::Success();
      if (result < 0) return FFmpegError::From(result, "av_buffersink_get_frame");
      // Deliver rescales the pts from this unit, so it has to be set on the frame first.
      filtered->time_base = av_.av_buffersink_get_time_base(sink);
      // The type left by the decoder would make the encoder repeat the source's key frames. It is
      // cleared, and only the schedule below forces one; elsewhere the encoder decides.
      filtered->pict_type = AV_PICTURE_TYPE_NONE;
      if (leg.key_frames && filtered->pts != AV_NOPTS_VALUE &&
          leg.key_frames->Take(av_.av_rescale_q(filtered->pts, filtered->time_base, Track::kTimeBase)))
        filtered->pict_type = AV_PICTURE_TYPE_I;
      const FFmpegError delivered = Deliver(leg, filtered, spare, out);
      av_.av_frame_unref(filtered);
      if (!delivered.Succeeded()) return delivered;
    }
  }

  // Encodes `frame` (none: drains the encoder) and writes every packet it gives.
  FFmpegError Deliver(Leg& leg, AVFrame* frame, AVPacket* packet, AVFormatContext* out) {
    AVCodecContext* encoder = leg.encoder.Live();
    // With a graph in 1/90000 and an encoder in 1/25, pts 7200 becomes 7200 * 25 / 90000 = 2.
    if (frame != nullptr && frame->pts != AV_NOPTS_VALUE)
      frame->pts = av_.av_rescale_q(frame->pts, frame->time_base, leg.encoder_time_base);
    const int sent = av_.avcodec_send_frame(encoder, frame);
    if (sent < 0 && sent != AVERROR_EOF) return FFmpegError::From(sent, "avcodec_send_frame");
    while (true) {
      const int received = av_.avcodec_receive_packet(encoder, packet);
      // One frame need not give one packet: an encoder that looks ahead answers EAGAIN at first
      // and hands out several packets later or while draining.
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return FFmpegError::Success();
      if (received < 0) return FFmpegError::From(received, "avcodec_receive_packet");
      const FFmpegError written = StreamCopy::Write(packet, leg.track, leg.encoder_time_base, out);
      av_.av_packet_unref(packet);
      if (!written.Succeeded()) return written;
    }
  }

  // Drains each converting leg: decoder, graph, encoder.
  FFmpegError Flush(AVFormatContext* out, std::vector<Leg>& legs) {
    PacketHandle spare_handle = PacketHandle::Allocate();
    AVPacket* spare = spare_handle.Live();
    for (Leg& leg : legs) {
      // A copied leg has no decoder, graph or encoder to empty.
      if (!leg.converts) continue;
      FFmpegError error = Decode(leg, nullptr, spare, out);
      if (!error.Succeeded()) return error;
      error = FFmpegError::From(av_.av_buffersrc_add_frame_flags(leg.graph.Source(), nullptr, 0),
                                "av_buffersrc_add_frame_flags");
      if (!error.Succeeded()) return error;
      error = Pull(leg, spare, out);
      if (!error.Succeeded()) return error;
      error = Deliver(leg, nullptr, spare, out);
      if (!error.Succeeded()) return error;
    }
    return FFmpegError::Success();
  }

  EncodeRun::State& s_;
  // Refers into the State, which the thread's callback keeps alive while the Encoder works.
  const EncodePlan& plan_;
  const LibAv& av_;
};

}  // namespace

std::shared_ptr<EncodeRun> EncodeRun::Begin(EncodePlan plan) {
  auto state = std::make_shared<State>(std::move(plan), g_next_id.fetch_add(1) + 1);
  // The callback captures the shared pointer by value, so the state outlives a handle that is
  // dropped while the thread runs. Whatever Encode returns goes to Conclude.
  state->lifetime.Start("encode-" + std::to_string(state->id),
                        [state] { state->Conclude("encode", [&] { return Encoder(*state).Encode(); }); });
  return std::shared_ptr<EncodeRun>(new EncodeRun(state));
}

EncodeRun::EncodeRun(std::shared_ptr<State> state) : HlsRunHandle(std::move(state)) {}

// Turns a codec's list into a vector, stopping at the end mark, which is not included: the NONE
// value for formats, 0 for sample rates. A null codec or a missing list gives an empty vector.
std::vector<int> EncodeRun::Supported(const AVCodec* codec, CodecConfig configuration) {
  std::vector<int> values;
  if (codec == nullptr) return values;
  switch (configuration) {
    case CodecConfig::PixelFormat:
      for (const AVPixelFormat* f = codec->pix_fmts; f != nullptr && *f != AV_PIX_FMT_NONE; ++f) values.push_back(*f);
      break;
    case CodecConfig::SampleFormat:
      for (const AVSampleFormat* f = codec->sample_fmts; f != nullptr && *f != AV_SAMPLE_FMT_NONE; ++f)
        values.push_back(*f);
      break;
    case CodecConfig::SampleRate:
      for (const int* r = codec->supported_samplerates; r != nullptr && *r != 0; ++r) values.push_back(*r);
      break;
  }
  return values;
}

std::string EncodeRun::LayoutName(const AVChannelLayout& layout) {
  char text[64] = {};
  const int written = FFmpegRuntime::Api().av_channel_layout_describe(&layout, text, sizeof text);
  // An undescribable layout is named "stereo", so the graph's arguments always contain a name.
  if (written < 0 || text[0] == '\0') return "stereo";
  return text;
}

// The pipeline keeps nothing itself; the run's state is held by the returned handle and the
// thread.
std::shared_ptr<IMediaProcess> EncodePipeline::Begin(const EncodePlan& plan) { return EncodeRun::Begin(plan); }

}  // namespace morvanta::media

namespace morvanta::media {

std::string EncodePlan::ToString() const {
  return "EncodePlan { Output = " + output.ToString() + ", Video = " + video.ToString() +
         ", CopyAudio = " + (copy_audio ? "True" : "False") + " }";
}

}  // namespace morvanta::media
