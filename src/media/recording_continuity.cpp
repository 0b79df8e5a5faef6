/*
 * Adds the running offset to each stamp and checks the result against where its stream was due to
 * continue.
 */
#include "media/recording_continuity.h"

namespace morvanta::media {

int64_t RecordingContinuity::Follow(int stream, int64_t t, int64_t duration) {
  if (t == kUnknown) return kUnknown;
  t += offset_;
  if (const auto it = expected_.find(stream); it != expected_.end() && Jumped(t - it->second)) {
    // With 5 s expected, 20 s arriving and a 10 s threshold, the offset drops by 15 s and the
    // packet lands on 5 s.
    offset_ += it->second - t;
    t = it->second;
  }
  expected_[stream] = duration < 0 ? t : t + duration;
  return t;
}

}  // namespace morvanta::media
