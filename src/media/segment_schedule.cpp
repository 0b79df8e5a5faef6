/*
 * Moves the grid past each accepted time: after the start, a frame at 8.5 s shifts the next point
 * from 1 s to 10 s.
 */
#include "media/segment_schedule.h"

namespace morvanta::media {

bool SegmentSchedule::Take(int64_t time_us) {
  if (!started_) {
    started_ = true;
    origin_us_ = time_us;
    return true;
  }
  const int64_t elapsed = time_us - origin_us_;
  if (elapsed < next_us_) return false;
  while (next_us_ <= elapsed) next_us_ += kLaterUs;
  return true;
}

}  // namespace morvanta::media
