/*
 * Copies a source's selected streams into HLS without re-encoding, on a background thread. Begin
 * shares one state between the thread and the returned handle; the thread runs Copier::Copy, whose
 * result goes to the state's Conclude. Copy works in a fixed order: open and check the source,
 * create the output and its streams, seek, write the header, then pump packets and write the
 * trailer. Time bases connect the stages, since each track is set up with the source's and adopts
 * the output's only after the header exists.
 */
#include "media/remux_run.h"

#include <atomic>
#include <filesystem>

#include "host/cancellation.h"
#include "host/log.h"
#include "host/trace.h"
#include "media/abort_flag.h"
#include "media/codec_ladder.h"
#include "media/ffmpeg_handles.h"
#include "media/ffmpeg_runtime.h"
#include "media/hls_output.h"
#include "media/remux_pipeline.h"
#include "media/rendition_alignment.h"
#include "media/run_lifetime.h"
#include "media/segment_schedule.h"
#include "media/source_streams.h"
#include "media/stream_copy.h"
#include "media/subtitle_track.h"

namespace morvanta::media {

// Everything the run's thread touches; held by the thread and by the handle, so either may go
// first.
struct RemuxRun::State : RunState {
  State(RemuxPlan p, int i) : RunState(i), plan(std::move(p)) {}
  const RemuxPlan plan;
};

namespace {

std::atomic<int> g_next_remux_id{0};

FFmpegError RemuxCanceled() { return FFmpegError::Decision(0, FFmpegFailure::Canceled, ""); }

// Puts a comma before every part but the first: "aac" and "mp2" give "aac,mp2", an empty list
// gives "".
std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : ",") + part;
  return text;
}

// The copy itself; every resource it takes is released on every path by its handle.
class Copier {
 public:
  // Keeps only a reference; the thread's lambda holds the shared pointer that keeps the state
  // alive during the copy.
  explicit Copier(RemuxRun::State& state) : s_(state), av_(FFmpegRuntime::Api()) {}

  FFmpegError Copy() {
    const RemuxPlan& plan = s_.plan;
    AbortFlag abort;
    // Declared after the flag its callback refers to, so it is destroyed first.
    RunLifetime::Registration stop = s_.lifetime.WhileRunning([&abort] { abort.Raise(); });

    RunSource opened;
    FFmpegError error = s_.OpenSource(plan, abort, "remux", opened);
    if (!error.Succeeded()) return error;
    AVFormatContext* in = opened.in;
    const std::vector<TrackKind>& kinds = opened.kinds;
    const std::vector<int>& selected = opened.carried;
    const int subtitle_index = opened.subtitle_input;
    const ProbeResult description = SourceStreams::Describe(in, selected);
    // Both refusals below come before anything is created on disk and are reported as Unsupported,
    // apart from read failures.
    if (RemuxRun::Nameless(in, selected))
      return FFmpegError::Decision(AVERROR_DECODER_NOT_FOUND, FFmpegFailure::Unsupported,
                 "the source carries a picture the libraries cannot name");
    // A source without sound has an empty codec list and must pass, so the check applies only when
    // there is audio.
    if (!description.audio_codecs.empty() && !CodecLadder::CanCopyAudio(description, plan.audio_index))
      return FFmpegError::Decision(AVERROR_INVALIDDATA, FFmpegFailure::Unsupported,
                 "audio (" + Joined(description.audio_codecs) + ") cannot be copied into HLS");
    // Last check before the session directory is created, so a run stopped during opening leaves
    // none behind.
    if (s_.lifetime.Stopping()) return RemuxCanceled();

    std::filesystem::create_directories(plan.session_directory);
    // Declared before the output, which writes through it until it is freed.
    RenditionAlignment alignment(RenditionAlignment::MpegTsAtZero(plan.Fmp4(), RemuxRun::kMuxingDelay));
    OutputContextHandle output = OutputContextHandle::Create("hls", HlsOutput::PlaylistPath(plan), error);
    if (!error.Succeeded()) return error;
    AVFormatContext* out = output.Live();
    // The alignment above was given the same delay; the two values have to stay equal.
    out->max_delay = RemuxRun::kMuxingDelay;
    if (plan.Subtitles()) alignment.Attach(out);

    std::vector<Track> tracks;
    tracks.reserve(selected.size());
    error = Declare(in, out, selected, tracks);
    if (!error.Succeeded()) return error;
    SubtitleTrack subtitle;
    // A negative index means that no subtitle stream is carried. The subtitle stream is added
    // after the media streams, so their output indexes do not depend on it.
    if (subtitle_index >= 0) {
      error = RemuxRun::Wording(Spell(in, out, subtitle_index, subtitle));
      if (!error.Succeeded()) return error;
    }

    const int64_t anchor = RemuxRun::Anchor(in->start_time, plan.offset_ms);
    if (plan.offset_ms >= 1) {
      // Stream -1 makes the stamps count in microseconds. With the anchor as both target and upper
      // bound, the seek lands at or before the wanted time, so nothing from there on is skipped.
      const int result = av_.avformat_seek_file(in, -1, INT64_MIN, anchor, anchor, 0);
      // A failed seek is only logged, and the copy goes on from wherever the source stands.
      if (result < 0) s_.log.Add(FFmpegError::From(result, "avformat_seek_file").detail);
    }

    const bool carries_video = RemuxRun::Carries(kinds, selected, TrackKind::Video);
    const bool new_playlist = HlsOutput::StartsNewPlaylist(plan, carries_video);
    SegmentSchedule cuts;
    // Only the first video track gets the schedule; the break keeps a second one from adding its
    // own cuts. The tracks hold a plain pointer, so the schedule has to live until the pump has
    // ended.
    if (new_playlist)
      for (Track& track : tracks)
        if (kinds[static_cast<std::size_t>(track.input_index)] == TrackKind::Video) {
          track.cuts = &cuts;  // the muxer cuts by its first picture stream
          break;
        }
    OptionDictionary muxer = OptionDictionary::From(HlsOutput::MuxerOptions(
        plan, carries_video, RemuxRun::Carries(kinds, selected, TrackKind::Audio), new_playlist));
    // Takes the options it knows out of the dictionary and leaves the rest, so the Report call
    // below sees only what the muxer did not accept.
    error = FFmpegError::From(av_.avformat_write_header(out, muxer.Address()), "avformat_write_header");
    if (!error.Succeeded()) {
      // Marks the failure as coming from the output header, so that a caller can tell it from an
      // error in reading the source.
      error.about_output_header = true;
      return error;
    }
    RemuxRun::Report(muxer, "hls", s_.log);
    host::TraceLine("output header written at " + RunState::Seconds(s_.lifetime.Elapsed()) + "s");

    // Only now are the output time bases final, because the muxer may change them while writing
    // the header; the subtitle carrier below follows the same rule.
    for (Track& track : tracks) track.Adopt(out->streams[track.output_index]->time_base, anchor);
    if (subtitle_index >= 0) {
      Track& carrier = subtitle.Carrier();
      carrier.Adopt(out->streams[carrier.output_index]->time_base, anchor);
    }

    const FFmpegError pumped = Pump(in, out, tracks, subtitle_index >= 0 ? &subtitle : nullptr);

    // Corrections are counted per track while pumping and logged here as one sum, which keeps a
    // restless source from flooding the log.
    int corrections = 0;
    for (const Track& track : tracks) corrections += track.corrections;
    if (corrections > 0)
      s_.log.Add("the source clock went backwards " + std::to_string(corrections) + " time(s) and was carried on");
    // The end of the source and a stop both close the output in order; after any other failure the
    // trailer is left out and the pump's error is returned as it is.
    if (pumped.Succeeded() || pumped.failure == FFmpegFailure::EndOfStream || pumped.failure == FFmpegFailure::Canceled)
      av_.av_write_trailer(out);
    // Comes after the trailer, when the muxer has finished writing.
    if (subtitle_index >= 0) subtitle.Dispose();
    return pumped;
  }

 private:
  FFmpegError Declare(AVFormatContext* in, AVFormatContext* out, const std::vector<int>& selected,
                      std::vector<Track>& tracks) {
    for (int index : selected) {
      AVStream* source = in->streams[index];
      AVStream* stream = av_.avformat_new_stream(out, nullptr);
      if (stream == nullptr) return FFmpegError::From(-ENOMEM, "avformat_new_stream");
      FFmpegError error =
          FFmpegError::From(av_.avcodec_parameters_copy(stream->codecpar, source->codecpar), "avcodec_parameters_copy");
      if (!error.Succeeded()) return error;
      // The source container's tag may mean nothing to the output, so the muxer picks one unless a
      // case below sets it.
      stream->codecpar->codec_tag = 0;
      stream->avg_frame_rate = source->avg_frame_rate;
      stream->r_frame_rate = source->r_frame_rate;
      stream->sample_aspect_ratio = source->sample_aspect_ratio;
      stream->disposition = source->disposition;
      error = FFmpegError::From(av_.av_dict_copy(&stream->metadata, source->metadata, 0), "av_dict_copy");
      if (!error.Succeeded()) return error;
      Track& track = tracks.emplace_back();
      track.input_index = index;
      track.output_index = stream->index;
      track.in_time_base = track.filter_time_base = track.out_time_base = source->time_base;
      // MPEG-TS segments need neither the tag nor the filter that follow, so those tracks are
      // complete here.
      if (!s_.plan.Fmp4()) continue;
      const AVCodecParameters* parameters = source->codecpar;
      // HEVC in fragmented MP4 is tagged hvc1 because Apple's players do not accept the hev1 form
      // the muxer would otherwise choose.
      if (parameters->codec_type == AVMEDIA_TYPE_VIDEO && parameters->codec_id == AV_CODEC_ID_HEVC)
        stream->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
      if (parameters->codec_type == AVMEDIA_TYPE_AUDIO && parameters->codec_id == AV_CODEC_ID_AAC) {
        error = Filter(source, stream, track);
        if (!error.Succeeded()) return error;
      }
    }
    return FFmpegError::Success();
  }

  // The ADTS-to-MP4 framing filter of an AAC stream in fMP4.
  FFmpegError Filter(const AVStream* source, AVStream* stream, Track& track) {
    FFmpegError error;
    track.filter = BitStreamFilterHandle::Create("aac_adtstoasc", error);
    if (!error.Succeeded()) return error;
    AVBSFContext* filter = track.filter.Live();
    // The input parameters and time base must be set before Initialize; par_out and time_base_out
    // are valid only after it.
    error = FFmpegError::From(av_.avcodec_parameters_copy(filter->par_in, source->codecpar), "avcodec_parameters_copy(bsf)");
    if (!error.Succeeded()) return error;
    filter->time_base_in = source->time_base;
    error = track.filter.Initialize();
    if (!error.Succeeded()) return error;
    // Replaces the parameters Declare copied, because MP4 needs the AAC configuration in the
    // stream header, where the filter puts it, and not in each frame.
    error = FFmpegError::From(av_.avcodec_parameters_copy(stream->codecpar, filter->par_out),
                              "avcodec_parameters_copy(bsf out)");
    if (!error.Succeeded()) return error;
    // The copy above overwrote the cleared tag, so it is cleared again.
    stream->codecpar->codec_tag = 0;
    // Packets leave the filter in its own output time base, which may differ from the source's.
    track.filter_time_base = filter->time_base_out;
    return FFmpegError::Success();
  }

  FFmpegError Spell(AVFormatContext* in, AVFormatContext* out, int subtitle_index, SubtitleTrack& subtitle) {
    AVStream* stream = av_.avformat_new_stream(out, nullptr);
    if (stream == nullptr) return FFmpegError::From(-ENOMEM, "avformat_new_stream(subtitle)");
    return subtitle.Build(in->streams[subtitle_index], stream);
  }

  // Has no successful return: the end of the source and a stop arrive as non-success results of
  // NextPacket, and Copy tells them from real failures.
  FFmpegError Pump(AVFormatContext* in, AVFormatContext* out, std::vector<Track>& tracks, SubtitleTrack* subtitle) {
    PacketHandle packet_handle = PacketHandle::Allocate();
    AVPacket* packet = packet_handle.Live();
    while (true) {
      const FFmpegError next = s_.NextPacket(in, out, packet, subtitle);
      if (!next.Succeeded()) return next;
      Track* track = StreamCopy::Find(tracks, packet->stream_index);
      // Each track waits for its own first key packet, so sound may start before the picture does.
      if (track == nullptr || (!track->started && (packet->flags & AV_PKT_FLAG_KEY) == 0)) {
        av_.av_packet_unref(packet);
        continue;
      }
      track->started = true;
      const FFmpegError delivered = StreamCopy::Deliver(packet, *track, out);
      // Released before the result is examined, so the packet is empty on the error path and ready
      // for the next read.
      av_.av_packet_unref(packet);
      if (!delivered.Succeeded()) return delivered;
    }
  }

  RemuxRun::State& s_;
  const LibAv& av_;
};

}  // namespace

std::shared_ptr<RemuxRun> RemuxRun::Begin(RemuxPlan plan) {
  auto state = std::make_shared<State>(std::move(plan), g_next_remux_id.fetch_add(1) + 1);
  // The lambda's copy of the state keeps it alive even if the handle created below is dropped
  // while the copy is running.
  state->lifetime.Start("remux-" + std::to_string(state->id),
                        [state] { state->Conclude("copy", [&] { return Copier(*state).Copy(); }); });
  return std::shared_ptr<RemuxRun>(new RemuxRun(state));
}

RemuxRun::RemuxRun(std::shared_ptr<State> state) : HlsRunHandle(std::move(state)) {}

void RemuxRun::Report(const OptionDictionary& options, std::string_view what, FFmpegLogBuffer& log) {
  RunState::Report(options, "remux", what, log);
}

std::shared_ptr<IMediaProcess> RemuxPipeline::Begin(const RemuxPlan& plan) { return RemuxRun::Begin(plan); }

}  // namespace morvanta::media
