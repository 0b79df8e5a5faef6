#pragma once
// Folds the clock jumps of a live source into a running offset so that a recording's timeline
// stays continuous: a packet whose time stamp lies further than the threshold from where its
// stream was expected to continue is placed where it was expected, and every later packet of
// every stream moves with it. Smaller jumps stay.
#include <cstdint>
#include <map>

namespace morvanta::media {

class RecordingContinuity {
 public:
  static constexpr int64_t kUnknown = INT64_MIN;
  static constexpr int64_t kDiscontinuousJump = 10'000'000;   // 10 s
  static constexpr int64_t kContinuousJump = 3'600'000'000;   // 1 h

  explicit RecordingContinuity(int64_t threshold) : threshold_(threshold) {}

  // 10 s for containers libav marks as allowing time-stamp discontinuities (MPEG-TS, HLS, ...),
  // else 1 h.
  static int64_t JumpFor(bool discontinuous) { return discontinuous ? kDiscontinuousJump : kContinuousJump; }

  // The time stamp (µs) of a packet of `stream` on the continuous timeline; `duration` (µs,
  // negative when unknown) says where the stream continues. Unknown in, unknown out.
  int64_t Follow(int stream, int64_t t, int64_t duration);
  bool Jumped(int64_t delta) const { return delta > threshold_ || delta < -threshold_; }

  int64_t Threshold() const { return threshold_; }
  int64_t Offset() const { return offset_; }

 private:
  std::map<int, int64_t> expected_;
  int64_t threshold_;
  int64_t offset_ = 0;
};

}  // namespace morvanta::media
