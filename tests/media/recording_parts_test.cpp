/*
 * Tests the parts of a recording that work without a running one: the plan and its printed form,
 * the options and tracks chosen for the source, the verdict at the end, and the two classes that
 * handle time stamps. Most tests are tables of input and expected result. The clock and continuity
 * tests instead feed one object a sequence of stamps, so the order of their calls matters.
 */
#include <gtest/gtest.h>

#include "media/recording_clock.h"
#include "media/recording_continuity.h"
#include "media/recording_output.h"
#include "media/recording_plan.h"

namespace morvanta::media {
namespace {

using std::chrono::milliseconds;

TEST(RecordingPlanTest, PrintsWithoutSecretsAndSpansInTimeSpanForm) {
  struct Case {
    int64_t ms;
    std::string_view text;
  };
  // Days are printed only when there are some: 93,600 s is 26 hours, hence "1.02:00:00". A
  // fraction always has seven digits and is left out when it is zero.
  constexpr Case kCases[] = {{0, "00:00:00"},
                             {5'400'000, "01:30:00"},
                             {1'500, "00:00:01.5000000"},
                             {93'600'000, "1.02:00:00"},
                             {-61'000, "-00:01:01"}};
  for (const auto& c : kCases) EXPECT_EQ(RecordingPlan::Span(milliseconds(c.ms)), c.text) << c.ms;

  const RecordingPlan plan{"http://host:8080/live/user/secret/7.ts", "/rec/a.mkv", 0, milliseconds(7'200'000), "UA"};
  const std::string text = plan.ToString();
  // Live URLs carry the user name and password as path segments, so the printed form keeps just
  // the scheme, the host and the last segment.
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("RecordingPlan { Url = http://host/…/7.ts, ")) << text;
  EXPECT_TRUE(text.ends_with(", FilePath = /rec/a.mkv, MaxBytes = 0, MaxDuration = 02:00:00, UserAgent = UA, "
                             "OverHttp = True }"))
      << text;
  RecordingPlan other = plan;
  EXPECT_EQ(other, plan);
  // Equal plans must hash alike, or a hashed container would fail to find a plan it holds.
  EXPECT_EQ(RecordingPlanHash{}(other), RecordingPlanHash{}(plan));
  other.max_bytes = 1;
  EXPECT_NE(other, plan);
}

TEST(RecordingOutputTest, SourceOptions) {
  // The scheme is in capitals on purpose: it must still count as HTTPS and bring in the reconnect
  // and TLS options.
  RecordingPlan plan{"HTTPS://host/live/u/p/1.ts", "/r.mkv", 0, milliseconds(0), "Agent/1"};
  EXPECT_EQ(RecordingOutput::SourceOptions(plan), (OptionList{{"reconnect", "1"},
                                                             {"reconnect_streamed", "1"},
                                                             {"reconnect_delay_max", "10"},
                                                             {"user_agent", "Agent/1"},
                                                             {"tls_verify", "1"},
                                                             {"fflags", "+genpts+discardcorrupt"}}));
  plan.user_agent.clear();
  EXPECT_EQ(RecordingOutput::SourceOptions(plan), (OptionList{{"reconnect", "1"},
                                                             {"reconnect_streamed", "1"},
                                                             {"reconnect_delay_max", "10"},
                                                             {"tls_verify", "1"},
                                                             {"fflags", "+genpts+discardcorrupt"}}));
  // A local path has nothing to reconnect to and no agent to send, so just the demuxer flags
  // remain.
  plan.url = "/var/media/source.ts";
  EXPECT_EQ(RecordingOutput::SourceOptions(plan), (OptionList{{"fflags", "+genpts+discardcorrupt"}}));
}

TEST(RecordingOutputTest, SelectsThePictureFirstThenEverySound) {
  using K = TrackKind;
  struct Case {
    std::vector<TrackKind> kinds;
    std::vector<int> selected;
  };
  // The expected numbers are positions in the input. In the first row the picture at 1 comes
  // first, then the sounds at 0, 3 and 6, while the second picture at 4 is dropped.
  const Case kCases[] = {
      {{K::Audio, K::Video, K::Subtitle, K::Audio, K::Video, K::Other, K::Audio}, {1, 0, 3, 6}},
      {{K::Video, K::Audio, K::Audio, K::Audio, K::Subtitle}, {0, 1, 2, 3}},
      {{K::Subtitle, K::Other}, {}},
      {{K::Audio}, {0}},
      {{K::Video, K::Video}, {0}},
  };
  for (const auto& c : kCases) EXPECT_EQ(RecordingOutput::Select(c.kinds), c.selected);
}

TEST(RecordingOutputTest, Conclude) {
  using O = RecordingOutcome;
  using F = FFmpegFailure;
  struct Case {
    F failure;
    O limit;
    O outcome;
  };
  // A size or length limit that was reached decides the outcome even when an error came with it.
  // Without one the failure kind decides, so Stopped as the limit with no failure still gives
  // Ended, and Ended with a real failure gives Failed.
  constexpr Case kCases[] = {
      {F::None, O::Running, O::Ended},           {F::EndOfStream, O::Running, O::Ended},
      {F::Canceled, O::Running, O::Stopped},     {F::SourceUnreadable, O::Running, O::Failed},
      {F::StorageFull, O::Running, O::Failed},   {F::None, O::SizeLimit, O::SizeLimit},
      {F::None, O::DurationLimit, O::DurationLimit}, {F::Other, O::SizeLimit, O::SizeLimit},
      {F::None, O::Stopped, O::Ended},           {F::Other, O::Ended, O::Failed},
  };
  for (const auto& c : kCases) {
    FFmpegError error;
    error.failure = c.failure;
    EXPECT_EQ(RecordingOutput::Conclude(error, c.limit), c.outcome)
        << static_cast<int>(c.failure) << "/" << static_cast<int>(c.limit);
  }
}

TEST(RecordingClockTest, SpanAndLimit) {
  RecordingClock clock;
  EXPECT_EQ(clock.ElapsedMicroseconds(), 0);
  // An unknown stamp must not become the start of the span.
  clock.Observe(RecordingClock::kUnknown);
  EXPECT_EQ(clock.ElapsedMicroseconds(), 0);
  clock.Observe(5'000'000);
  clock.Observe(4'000'000);  // earlier picture of a reordered stream
  clock.Observe(5'999'999);
  // The span goes from the smallest stamp to the largest: 5,999,999 - 4,000,000. That is one
  // microsecond short of the 2 s limit checked next.
  EXPECT_EQ(clock.ElapsedMicroseconds(), 1'999'999);
  EXPECT_FALSE(clock.Reached(milliseconds(2000)));
  clock.Observe(6'000'000);
  EXPECT_TRUE(clock.Reached(milliseconds(2000)));
  // A limit of zero or less means no limit, however long the recording has become.
  EXPECT_FALSE(clock.Reached(milliseconds(0)));
  EXPECT_FALSE(clock.Reached(milliseconds(-5)));
}

TEST(RecordingContinuityTest, FoldsJumpsBeyondTheThresholdOnly) {
  EXPECT_EQ(RecordingContinuity::JumpFor(true), 10'000'000);
  // The flag picks between a threshold of 10 s and one of an hour, in microseconds.
  EXPECT_EQ(RecordingContinuity::JumpFor(false), 3'600'000'000);

  RecordingContinuity continuity(RecordingContinuity::JumpFor(true));
  EXPECT_EQ(continuity.Follow(0, RecordingContinuity::kUnknown, 40'000), RecordingContinuity::kUnknown);
  EXPECT_EQ(continuity.Follow(0, 1'000'000, 40'000), 1'000'000);
  // Stream 1 gets its own expected time from here on, so sound and picture can differ in packet
  // length without looking like a jump.
  EXPECT_EQ(continuity.Follow(1, 1'000'000, 21'333), 1'000'000);
  EXPECT_EQ(continuity.Follow(0, 1'040'000, 40'000), 1'040'000);
  // A 30 s leap forward: the picture continues where it was expected, and so does the sound.
  EXPECT_EQ(continuity.Follow(0, 31'080'000, 40'000), 1'080'000);
  // The picture was expected at 1,040,000 + 40,000 = 1,080,000 but came at 31,080,000, so the
  // offset is the difference of -30,000,000.
  EXPECT_EQ(continuity.Offset(), -30'000'000);
  // The offset is shared by the streams: 31,021,333 - 30,000,000 = 1,021,333, just where the sound
  // was expected. No second fold takes place.
  EXPECT_EQ(continuity.Follow(1, 31'021'333, 21'333), 1'021'333);
  // A 5 s leap stays in the timeline.
  EXPECT_EQ(continuity.Follow(0, 36'120'000, -1), 6'120'000);
  // With the offset applied the stamp is 6,120,000 against an expected 1,120,000. A difference of
  // 5 s is under the threshold, so the offset stays.
  EXPECT_EQ(continuity.Offset(), -30'000'000);
  // A leap backwards beyond the threshold is folded too; an unknown duration expects the same time.
  EXPECT_EQ(continuity.Follow(0, 12'000, -1), 6'120'000);
  // In numbers: 12,000 - 30,000,000 = -29,988,000, which is 36,108,000 short of the expected time.
  // The offset becomes 6,108,000, and 12,000 + 6,108,000 gives 6,120,000 again.
  EXPECT_EQ(continuity.Offset(), -30'000'000 + (6'120'000 - (12'000 - 30'000'000)));
  // Exactly the threshold is not a jump yet; one microsecond more is, in either direction.
  EXPECT_FALSE(continuity.Jumped(10'000'000));
  EXPECT_TRUE(continuity.Jumped(10'000'001));
  EXPECT_TRUE(continuity.Jumped(-10'000'001));
}

}  // namespace
}  // namespace morvanta::media
