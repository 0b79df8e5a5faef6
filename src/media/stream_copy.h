#pragma once
// Writing source packets into an output stream without decoding them: each packet is rescaled to
// the output's time base, shifted to the run's start anchor and given strictly increasing decoding
// time stamps, then handed to libav's interleaving writer. Used by the copy, transcode and
// recording runs and by the WebVTT track.
#include <cstdint>
#include <vector>

#include "media/ffmpeg_error.h"
#include "media/ffmpeg_handles.h"
#include "media/libav.h"
#include "media/segment_schedule.h"

namespace morvanta::media {

// The copy state of one output stream; set up by whoever declares the stream.
struct Track {
  // The rational in which start anchors are expressed (microseconds).
  static constexpr AVRational kTimeBase{1, 1000000};

  BitStreamFilterHandle filter;        // "aac_adtstoasc" for AAC in fMP4, else empty
  int64_t last_dts = AV_NOPTS_VALUE;   // last decoding time stamp written, output time base
  int64_t shift = 0;                   // added to every time stamp to keep them increasing
  int64_t step = 1;                    // the last increase of the decoding time stamp, at least 1
  int64_t start_offset = 0;            // the start anchor in the output time base
  int32_t corrections = 0;             // how often the clock went backwards and was carried on
  int32_t input_index = -1;
  int32_t output_index = -1;
  bool started = false;                // a key frame has been seen; nothing is written before
  // On the picture track of a run that starts a new HLS playlist: the key frames where a segment
  // may begin; the others are written unmarked. Null elsewhere.
  SegmentSchedule* cuts = nullptr;
  AVRational in_time_base{1, 1};       // the source stream's
  AVRational filter_time_base{1, 1};   // of packets leaving the filter; the source's until it is set up
  AVRational out_time_base{1, 1};      // the output stream's; the source's until the header is written

  // Keeps decoding time stamps strictly increasing: a time stamp at or behind the last one moves
  // this and every later packet of the stream forward by the same amount, counted in
  // `corrections`. `pts` moves with `dts`. An unknown dts only shifts pts.
  void Straighten(int64_t& dts, int64_t& pts);
  // Takes the output stream's time base and the anchor (microseconds) in it.
  void Adopt(AVRational out_time_base, int64_t anchor);
  void Dispose() { filter.Close(); }
};

class StreamCopy {
 public:
  // The track reading source stream `stream_index`, or null.
  static Track* Find(std::vector<Track>& tracks, int stream_index);
  // Writes `packet`, through the track's filter when it has one.
  static FFmpegError Deliver(AVPacket* packet, Track& track, AVFormatContext* output);
  // Rescales from `time_base`, drops the byte position, subtracts the start offset, straightens,
  // unmarks a key frame the track's segment schedule does not let begin a segment, and writes
  // through libav's interleaving writer.
  static FFmpegError Write(AVPacket* packet, Track& track, AVRational time_base, AVFormatContext* output);
};

}  // namespace morvanta::media
