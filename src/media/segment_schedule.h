#pragma once
// Where a run that starts a new HLS playlist lets its segments begin: at the output's first
// picture, then at the first key frame 1 s or more after it, then at the first key frame at or
// after each further 3 s of that grid (4 s, 7 s, 10 s, …), so the first segment lasts about 1 s
// and the later ones about 3 s.
//
// libav's "hls" muxer (FFmpeg 5.1) keeps its initial segment length for the whole first playlist
// (every segment of an event playlist, the first window of a sliding one), and cuts at any key
// frame past it. A run that starts a new playlist therefore shows the muxer as key frames only the
// picture packets where this schedule allows a cut; a transcode run also asks its encoder for a
// key frame at each point of the grid. Used on its run's thread only.
#include <cstdint>

namespace morvanta::media {

class SegmentSchedule {
 public:
  static constexpr int64_t kFirstUs = 1'000'000;  // the first segment's length
  static constexpr int64_t kLaterUs = 3'000'000;  // the later segments' length

  // Whether a key frame (or, for an encoder, a frame) at `time_us` microseconds may begin a
  // segment. The first time asked about is the start and answers true; a later time answers true
  // when it has reached the next point of the grid, which then moves past it.
  bool Take(int64_t time_us);

 private:
  bool started_ = false;
  int64_t origin_us_ = 0;
  int64_t next_us_ = kFirstUs;  // after the origin
};

}  // namespace morvanta::media
