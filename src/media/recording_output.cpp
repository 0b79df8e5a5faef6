/*
 * Makes the decisions of a recording run that need no open file or stream, as pure functions of
 * their arguments: source options, stream selection and the final outcome.
 */
#include "media/recording_output.h"

#include <algorithm>

namespace morvanta::media {

OptionList RecordingOutput::SourceOptions(const RecordingPlan& plan) {
  return ProviderSourceOptions(plan.OverHttp(), plan.user_agent, {.on_errors = false, .delay_max_seconds = 10});
}

std::vector<int> RecordingOutput::Select(const std::vector<TrackKind>& kinds) {
  std::vector<int> selected;
  bool picture = false;
  for (int i = 0; i < static_cast<int>(kinds.size()); ++i) {
    // Further video streams match neither branch and are dropped: Audio, Video, Audio, Video
    // selects 0, 1, 2, which the partition below turns into 1, 0, 2.
    if (kinds[i] == TrackKind::Video && !picture) {
      selected.push_back(i);
      picture = true;
    } else if (kinds[i] == TrackKind::Audio) {
      selected.push_back(i);
    }
  }
  // The picture goes first, then the sound streams in stream order.
  std::stable_partition(selected.begin(), selected.end(), [&](int i) { return kinds[i] == TrackKind::Video; });
  return selected;
}

RecordingOutcome RecordingOutput::Conclude(const FFmpegError& error, RecordingOutcome limit) {
  // A reached limit is tested first because the run stops at one without an error and would
  // otherwise be named Ended.
  if (limit == RecordingOutcome::SizeLimit || limit == RecordingOutcome::DurationLimit) return limit;
  switch (error.failure) {
    case FFmpegFailure::None:
    case FFmpegFailure::EndOfStream:
      return RecordingOutcome::Ended;
    case FFmpegFailure::Canceled:
      return RecordingOutcome::Stopped;
    default:
      return RecordingOutcome::Failed;
  }
}

}  // namespace morvanta::media
