/*
 * Moves a packet from the source's clock to the output's and on to the muxer. Deliver passes it
 * through the track's filter, if any, Write does the time arithmetic, and Straighten settles the
 * final stamps from what the Track remembers of earlier packets.
 */
#include "media/stream_copy.h"

#include "media/ffmpeg_runtime.h"

namespace morvanta::media {

void Track::Straighten(int64_t& dts, int64_t& pts) {
  if (dts == AV_NOPTS_VALUE) {
    if (pts != AV_NOPTS_VALUE) pts += shift;
    return;
  }
  int64_t candidate = dts + shift;
  if (last_dts != AV_NOPTS_VALUE && candidate <= last_dts) {
    ++corrections;
    // With last_dts 100, step 40 and shift 0, a dts of 20 gives shift 120 and candidate 140; a
    // following dts of 60 becomes 180 without another correction.
    shift += last_dts + step - candidate;
    candidate = dts + shift;
  }
  if (pts != AV_NOPTS_VALUE) pts += shift;
  if (last_dts != AV_NOPTS_VALUE) step = candidate - last_dts >= 2 ? candidate - last_dts : 1;
  last_dts = candidate;
  dts = candidate;
}

void Track::Adopt(AVRational out, int64_t anchor) {
  out_time_base = out;
  start_offset = FFmpegRuntime::Api().av_rescale_q(anchor, kTimeBase, out);
}

Track* StreamCopy::Find(std::vector<Track>& tracks, int stream_index) {
  for (Track& track : tracks)
    if (track.input_index == stream_index) return &track;
  return nullptr;
}

FFmpegError StreamCopy::Deliver(AVPacket* packet, Track& track, AVFormatContext* output) {
  if (track.filter.IsInvalid()) return Write(packet, track, track.in_time_base, output);
  const LibAv& av = FFmpegRuntime::Api();
  AVBSFContext* filter = track.filter.Live();
  int result = av.av_bsf_send_packet(filter, packet);
  if (result < 0) return FFmpegError::From(result, "av_bsf_send_packet");
  while (true) {
    result = av.av_bsf_receive_packet(filter, packet);
    // One packet may yield none, one or several. EAGAIN only means that the filter wants more
    // input, so it ends the loop as a success.
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return FFmpegError::Success();
    if (result < 0) return FFmpegError::From(result, "av_bsf_receive_packet");
    FFmpegError written = Write(packet, track, track.filter_time_base, output);
    if (!written.Succeeded()) return written;
  }
}

FFmpegError StreamCopy::Write(AVPacket* packet, Track& track, AVRational time_base, AVFormatContext* output) {
  const LibAv& av = FFmpegRuntime::Api();
  packet->stream_index = track.output_index;
  av.av_packet_rescale_ts(packet, time_base, track.out_time_base);
  packet->pos = -1;
  // Rescaling comes first because start_offset is in output units: at 1/90000 a stamp of 12 s is
  // 1,080,000, and an anchor of 10 s takes off 900,000.
  if (packet->pts != AV_NOPTS_VALUE) packet->pts -= track.start_offset;
  if (packet->dts != AV_NOPTS_VALUE) packet->dts -= track.start_offset;
  track.Straighten(packet->dts, packet->pts);
  // Asked after straightening, so the schedule judges the time stamp the output will really carry.
  if (track.cuts != nullptr && (packet->flags & AV_PKT_FLAG_KEY) != 0 && packet->pts != AV_NOPTS_VALUE &&
      !track.cuts->Take(av.av_rescale_q(packet->pts, track.out_time_base, Track::kTimeBase)))
    packet->flags &= ~AV_PKT_FLAG_KEY;
  return FFmpegError::From(av.av_interleaved_write_frame(output, packet), "av_interleaved_write_frame");
}

}  // namespace morvanta::media
