#pragma once
// One attempt of a playback opening: clear the session folder, start the attempt's run through
// the media engine, look at the folder every poll until it holds output the player can read, and
// give up when the wait is spent, the run ends, or the source has sent nothing within the grace
// period. Outcomes are data, never exceptions; only the caller's cancellation throws, after the
// run has been stopped and disposed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "live/remux_clock.h"
#include "live/remux_records.h"
#include "media/codec_ladder.h"
#include "media/media_job.h"
#include "media/media_runner.h"
#include "media/run_handle.h"

namespace morvanta::live {

// The answer of one attempt.
struct AttemptOutcome {
  std::shared_ptr<media::IMediaProcess> process;  // only on success
  std::string failure_text;                       // the failure key of the run's error, "" when none
  bool subtitles_failed = false;                  // a subtitle was asked and the error is about it
  bool silent = false;                            // the source sent nothing within the grace period
  bool header_failed = false;                     // the error is about the output header
  bool unreadable = false;                        // the source was not found or could not be read
  bool encoder_failed = false;                    // the error is about the video encoder
};

// The answer of one ladder step: an attempt, repeated once without the subtitle when that was
// what failed.
struct StepOutcome {
  std::shared_ptr<media::IMediaProcess> process;
  std::string failure_text;
  int32_t subtitle_index = -1;  // the asked subtitle, or -1 when the step fell back to none
  bool silent = false;
  bool header_failed = false;
  bool unreadable = false;
  bool encoder_failed = false;
};

// The user name and password of a provider account, kept out of log lines.
struct LogSecrets {
  std::string user;
  std::string password;
  // Read from provider stream addresses of the form …/{live|movie|series|timeshift}/user/password/….
  static LogSecrets From(const std::vector<std::string>& addresses);
  // `address` in its log form with these secrets hidden.
  std::string ForLog(std::string_view address) const;
  // Every address inside `text` in its log form with these secrets hidden.
  std::string Scrub(std::string_view text) const;
};

class RemuxAttempts {
 public:
  static constexpr std::chrono::seconds kLastChance{3};
  static constexpr std::size_t kTailLength = 700;
  static constexpr std::string_view kUserAgent = "VadeDazizi/1.0";

  RemuxAttempts(media::IMediaRunner& runner, const IRemuxClock& clock) : runner_(runner), clock_(clock) {}

  // One ladder step; a subtitle that could not be carried is dropped and the attempt run again
  // within what is left of `wait`, when more than one poll is left.
  StepOutcome RunAttempt(const std::filesystem::path& folder, const media::MediaJob& job,
                         std::chrono::milliseconds wait, std::chrono::milliseconds grace, std::stop_token cancel,
                         int32_t subtitle_index, bool live, const LogSecrets& secrets) const;
  // One attempt. It looks at the folder after each poll, or sooner when a file of the output has
  // been written whole; its clock counts only the time spent waiting, so work between looks is
  // not counted.
  AttemptOutcome OneAttempt(const std::filesystem::path& folder, const media::MediaJob& job,
                            std::chrono::milliseconds wait, std::chrono::milliseconds grace, std::stop_token cancel,
                            int32_t subtitle_index, bool live, const LogSecrets& secrets) const;

  // The media job of one attempt of `request` writing into `folder`.
  static media::MediaJob LibraryJob(const media::RemuxAttempt& attempt, const RemuxRequest& request,
                                    const std::filesystem::path& folder, bool copy_sound,
                                    const std::optional<media::ProbeResult>& probe);
  // The run reports reach and its source has not answered.
  static bool Unanswered(const media::IMediaProcess& run);
  // The part of a libav log worth printing: its informative lines (or all lines when none is)
  // joined by " | ", cut to "…" and the last `maximum` characters.
  static std::string Tail(std::string_view text, std::size_t maximum);

 private:
  media::IMediaRunner& runner_;
  const IRemuxClock& clock_;
};

}  // namespace morvanta::live
