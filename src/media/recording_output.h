#pragma once
// The fixed choices of a recording run: how its source is opened, which streams it keeps, and
// how its end is named.
#include <vector>

#include "media/ffmpeg_error.h"
#include "media/option_dictionary.h"
#include "media/recording_plan.h"
#include "media/source_streams.h"

namespace morvanta::media {

class RecordingOutput {
 public:
  // For an HTTP source "reconnect" 1, "reconnect_streamed" 1, "reconnect_delay_max" 10, the
  // User-Agent when set and the certificate check; then "fflags" "+genpts+discardcorrupt". No
  // reconnect on network or HTTP errors.
  static OptionList SourceOptions(const RecordingPlan& plan);
  // The first picture stream, then every sound stream, in stream order. Nothing else is recorded.
  static std::vector<int> Select(const std::vector<TrackKind>& kinds);
  // `limit` when it is SizeLimit or DurationLimit; else Ended for None and EndOfStream, Stopped
  // for Canceled, Failed for anything else.
  static RecordingOutcome Conclude(const FFmpegError& error, RecordingOutcome limit);
};

}  // namespace morvanta::media
