/*
 * Runs the attempts of a playback opening and picks what the log shows of them. RunAttempt calls
 * OneAttempt, which empties the folder, begins the run and looks for segments and a playlist after
 * each wait; on success the still running process travels back in the outcome. On failure
 * OneAttempt reads the run's output, exit code and error before it kills and disposes the run, and
 * turns the error into flags. RunAttempt uses those flags to decide on a single repeat without the
 * subtitle. LogSecrets and Tail hide account data and shorten the text that is printed.
 */
#include "live/remux_attempt.h"

#include <algorithm>
#include <array>

#include "host/log.h"
#include "host/safe_url.h"
#include "host/trace.h"
#include "live/session_folder.h"
#include "media/media_session.h"

namespace morvanta::live {
namespace {

// Matching is case-sensitive and by substring, which is why some words stand here in two
// spellings.
constexpr std::array<std::string_view, 13> kInformative = {
    "failed", "Invalid data", "not found", "Error",   "error",       "denied",  "refused",
    "Unsupported", "unsupported", "no such", "No such", "not allowed", "Protocol"};
// These win over the informative words: "Opening 'error.ts' for reading" contains "error" but is
// still left out.
constexpr std::array<std::string_view, 3> kNoise = {"Starting connection attempt to", "Successfully connected to",
                                                    "Opening '"};

bool ContainsAny(std::string_view line, const auto& words) {
  return std::any_of(words.begin(), words.end(), [line](std::string_view word) { return line.find(word) != line.npos; });
}

// The result is a view into `text`, so the caller's string must outlive it.
std::string_view TrimmedBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The path segments of an absolute address, without query or fragment.
std::vector<std::string> PathSegments(std::string_view address) {
  std::vector<std::string> segments;
  const auto scheme = address.find("://");
  if (scheme == std::string_view::npos) return segments;
  auto rest = address.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return segments;
  rest.remove_prefix(slash + 1);
  // A path of live/u/p/5.ts gives four segments; a doubled slash gives an empty one, a trailing
  // slash adds none.
  while (!rest.empty()) {
    const auto end = rest.find('/');
    segments.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return segments;
}

}  // namespace

LogSecrets LogSecrets::From(const std::vector<std::string>& addresses) {
  for (const auto& address : addresses) {
    const auto segments = PathSegments(address);
    // Something must follow the password, so live/u/p alone does not match. The sum stays on the
    // left because size() - 3 would wrap around for short paths. The first match in the first
    // matching address wins.
    for (std::size_t i = 0; i + 3 < segments.size(); ++i) {
      const auto& kind = segments[i];
      if (kind == "live" || kind == "movie" || kind == "series" || kind == "timeshift")
        return LogSecrets{segments[i + 1], segments[i + 2]};
    }
  }
  return {};
}

std::string LogSecrets::ForLog(std::string_view address) const {
  return host::SafeUrl::ForLog(address, {user, password});
}

std::string LogSecrets::Scrub(std::string_view text) const {
  return host::SafeUrl::ScrubText(text, {user, password});
}

StepOutcome RemuxAttempts::RunAttempt(const std::filesystem::path& folder, const media::MediaJob& job,
                                      std::chrono::milliseconds wait, std::chrono::milliseconds grace,
                                      std::stop_token cancel, int32_t subtitle_index, bool live,
                                      const LogSecrets& secrets) const {
  // Started before the first attempt, so the repeat pays for all the time that attempt took,
  // including work between its waits.
  const auto step_elapsed = clock_.StartBudget();
  const auto outcome = OneAttempt(folder, job, wait, grace, cancel, subtitle_index, live, secrets);
  if (outcome.process) return StepOutcome{outcome.process, outcome.failure_text, subtitle_index, outcome.silent};
  // With a wait of 20 s and a first attempt of 8 s, the repeat gets 12 s; an overrun gives zero,
  // never a negative wait.
  const auto left = std::max(std::chrono::milliseconds(0), wait - step_elapsed());
  if (outcome.subtitles_failed && left > clock_.Poll()) {
    host::LogLine("[remux] the chosen subtitle cannot be carried; opening without it");
    auto without = job;
    // The index goes to -1 both in the job and in the argument below, or the folder check would
    // still be made for the dropped subtitle.
    without.output.subtitle_index = -1;
    const auto again = OneAttempt(folder, without, left, grace, cancel, -1, live, secrets);
    return StepOutcome{again.process,       again.failure_text, -1, again.silent, again.header_failed,
                       again.unreadable,    again.encoder_failed};
  }
  // A subtitle failure with too little time left for a repeat also ends here, with the first
  // attempt's flags.
  return StepOutcome{nullptr, outcome.failure_text, subtitle_index, outcome.silent, outcome.header_failed,
                     outcome.unreadable, outcome.encoder_failed};
}

AttemptOutcome RemuxAttempts::OneAttempt(const std::filesystem::path& folder, const media::MediaJob& job,
                                         std::chrono::milliseconds wait, std::chrono::milliseconds grace,
                                         std::stop_token cancel, int32_t subtitle_index, bool live,
                                         const LogSecrets& secrets) const {
  // Segments left by an earlier attempt would otherwise be counted as output of this one.
  SessionFolder::ClearOutput(folder);
  if (host::Trace::On())
    host::TraceLine("library " + job.video.name + " -> " + job.output.segment_type + " " +
                    secrets.ForLog(job.output.url));
  std::shared_ptr<media::IMediaProcess> run = media::MediaSession::Begin(runner_, job);
  bool silent = false;
  try {
    std::chrono::milliseconds waited{0};
    // With a wait of 20 s, a live opening accepts a single segment from 17 s on. A wait of 3 s or
    // less accepts one from the first look.
    const auto last_chance = wait - kLastChance;
    const int needed = live ? 2 : 1;
    while (waited < wait) {
      // Woken early when a file of the output is written whole; only the time spent waiting counts.
      waited += clock_.WaitForFiles(folder, clock_.Poll(), cancel);
      const int count = SessionFolder::SegmentCount(folder);
      if ((count >= needed || (waited >= last_chance && count > 0)) &&
          SessionFolder::HasPlaylist(folder, subtitle_index)) {
        if (live && count < 2)
          host::LogLine(
              "[remux] opened on the one piece there was; the second had not come, so the picture starts at the "
              "edge of the broadcast");
        // Written only once the playlists are there, and before the caller is told that the folder
        // is ready.
        if (subtitle_index >= 0) SessionFolder::WriteMasterPlaylist(folder);
        return AttemptOutcome{run};
      }
      // Checked after the folder, so a short run that ended with its output complete still counts
      // as a success.
      if (run->HasExited()) break;
      if (waited >= grace && Unanswered(*run)) {
        const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(grace).count();
        host::LogLine("[remux] the source sent nothing in " + std::to_string(std::llround(seconds)) +
                      "s; leaving this attempt so the next one gets the time");
        silent = true;
        break;
      }
    }
  } catch (...) {
    // Cancellation thrown by the wait arrives here; the run is ended first because the caller gets
    // no handle to it.
    run->KillTree();
    run->Dispose();
    throw;
  }
  const std::string recent = run->RecentOutput();
  // Read before the kill, so that an empty code means the run was still going. A run left for its
  // silence is therefore logged as timed out too.
  const auto exit_code = run->ExitCode();
  const auto* reports = dynamic_cast<const media::IReportsFailure*>(run.get());
  // Taken as a copy, since the flags below are filled after the run is disposed. A run that
  // reports no failures counts as having no error.
  const media::FFmpegError error = reports ? reports->Error() : media::FFmpegError::Success();
  run->KillTree();
  run->Dispose();
  // Scrubbing comes before the cut, because a cut through the middle of an address could leave a
  // piece of a password that is no longer recognised.
  const std::string scrubbed = secrets.Scrub(recent);
  host::LogLine("[remux] attempt " + (exit_code ? "exited " + std::to_string(*exit_code) : std::string("timed out")) +
                ", the libraries said: " + Tail(scrubbed, host::Trace::On() ? scrubbed.size() : kTailLength));
  AttemptOutcome outcome;
  outcome.failure_text = error.FailureText();
  // Set only when a subtitle was asked for, so the repeat without one cannot report it again.
  outcome.subtitles_failed = subtitle_index >= 0 && error.about_subtitles;
  outcome.silent = silent;
  outcome.header_failed = error.about_output_header;
  outcome.unreadable = error.failure == media::FFmpegFailure::SourceNotFound ||
                       error.failure == media::FFmpegFailure::SourceUnreadable;
  outcome.encoder_failed = error.about_video_encoder;
  return outcome;
}

media::MediaJob RemuxAttempts::LibraryJob(const media::RemuxAttempt& attempt, const RemuxRequest& request,
                                          const std::filesystem::path& folder, bool copy_sound,
                                          const std::optional<media::ProbeResult>& probe) {
  media::MediaJob job;
  job.output.url = attempt.url;
  job.output.session_directory = folder.string();
  job.output.segment_type = attempt.segment_type;
  job.output.offset_ms = request.offset_ms;
  job.output.audio_index = request.audio_index;
  job.output.live = request.live;
  // Zero stands for no rewind, whether the plan is absent or switched off.
  job.output.rewind_segment_count = request.rewind && request.rewind->enabled ? request.rewind->segment_count : 0;
  job.output.user_agent = std::string(kUserAgent);
  job.output.subtitle_index = request.subtitle_index;
  job.video = media::EncoderRung::From(attempt.video_args);
  // The caller's wish to copy the sound is not enough; the segment type must also be able to carry
  // the probed audio.
  job.copy_audio = copy_sound && media::CodecLadder::SegmentCanCarryAudio(attempt.segment_type, probe);
  return job;
}

bool RemuxAttempts::Unanswered(const media::IMediaProcess& run) {
  const auto* reach = dynamic_cast<const media::IReportsReach*>(&run);
  // A run that does not report reach is never called unanswered, so it keeps the whole wait
  // instead of ending at the grace period.
  return reach != nullptr && !reach->SourceAnswered();
}

std::string RemuxAttempts::Tail(std::string_view text, std::size_t maximum) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // The loop goes one step past the end to close a last line without a newline. Empty lines,
    // such as the one between \r and \n, are skipped.
    if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
      if (i > start) lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  std::vector<std::string_view> informative;
  for (const auto line : lines)
    if (ContainsAny(line, kInformative) && !ContainsAny(line, kNoise)) informative.push_back(line);
  const auto& chosen = informative.empty() ? lines : informative;
  std::string joined;
  for (const auto line : chosen) {
    if (!joined.empty()) joined += " | ";
    joined += line;
  }
  std::string result(TrimmedBlanks(joined));
  // Lengths count characters (code points), so the cut never splits one.
  std::vector<std::size_t> starts;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: "é" is the bytes C3 A9, and
  // only C3 counts as a start.
  for (std::size_t i = 0; i < result.size(); ++i)
    if ((static_cast<unsigned char>(result[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() <= maximum) return result;
  // With 1000 characters and a maximum of 700, the cut falls at starts[300]; the return above
  // keeps this subtraction from wrapping.
  const std::size_t at = starts[starts.size() - maximum];
  return "…" + result.substr(at);
}

}  // namespace morvanta::live
