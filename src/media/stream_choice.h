#pragma once
// Which source streams a run carries and from where it starts. The copy run uses these as its
// own; the transcode and recording runs share them.
#include <cstdint>
#include <vector>

#include "media/ffmpeg_error.h"
#include "media/libav.h"
#include "media/source_streams.h"

namespace morvanta::media {

class StreamChoice {
 public:
  // The first picture stream (if any), then the sound stream of rank `audio_index` among the sound
  // streams (negative counts as 0; none when there is no such stream). Output streams are created
  // in this order.
  static std::vector<int> Select(const std::vector<TrackKind>& kinds, int audio_index);
  // The source index of the n-th stream of `kind` (from 0); -1 for a negative n or no such stream.
  static int Nth(const std::vector<TrackKind>& kinds, TrackKind kind, int n);
  // Whether any selected index is a stream of `kind`.
  static bool Carries(const std::vector<TrackKind>& kinds, const std::vector<int>& selected, TrackKind kind);
  // A selected picture stream whose codec libav cannot name.
  static bool Nameless(const AVFormatContext* source, const std::vector<int>& selected);
  // The start of the output in microseconds: the source's start time (0 when unknown) plus the
  // asked offset.
  static int64_t Anchor(int64_t start_time, int64_t offset_ms);
  // A failing error of a subtitle set-up step, marked as being about subtitles; success unchanged.
  static FFmpegError Wording(FFmpegError error);
};

}  // namespace morvanta::media
