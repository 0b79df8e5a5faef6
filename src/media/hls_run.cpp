/*
 * Carries the common course of a run into HLS, from opening the source to storing how it ended.
 * Conclude wraps the thread's work and turns its outcome into one stored error and exit code;
 * within that work OpenSource must succeed before NextPacket can read from the source. The handle
 * and the thread meet in RunState: the handle stops, holds or resumes the run through `lifetime`,
 * which NextPacket checks before each read, and answers questions from `results` and `log`.
 */
#include "media/hls_run.h"

#include <cstdio>
#include <thread>

#include "host/cancellation.h"
#include "host/log.h"
#include "host/trace.h"
#include "media/ffmpeg_log.h"
#include "media/ffmpeg_runtime.h"
#include "media/hls_output.h"
#include "media/libav.h"
#include "media/stream_choice.h"
#include "media/subtitle_track.h"

namespace morvanta::media {

void RunState::Conclude(std::string_view what, const std::function<FFmpegError()>& work) {
  // Held until the method returns, so that what libav logs during `work`, including its clean-up,
  // still lands in `log`.
  FFmpegLog::Scope capture = FFmpegLog::Capture(log);
  FFmpegError error;
  // An exception escaping a thread's body would end the process, so the failures caught below
  // become error values.
  try {
    FFmpegRuntime::Require();
    error = work();
  } catch (const FFmpegException& failure) {
    error = failure.Error();
  } catch (const host::OperationCancelled&) {
    error = FFmpegError::Decision(0, FFmpegFailure::Canceled, "the session was stopped");
  } catch (const std::exception& failure) {
    error = FFmpegError::Decision(0, FFmpegFailure::Other, std::string(what) + " loop failed: " + failure.what());
  }
  // A stop can surface as an ordinary libav error. Just the kind is changed, keeping code and
  // detail, and a success stays a success. This has to precede ExitCodeFor, which works from the
  // error.
  if (lifetime.Stopping() && !error.Succeeded()) error.failure = FFmpegFailure::Canceled;
  const int exit_code = RunResults::ExitCodeFor(error);
  if (!error.detail.empty()) log.Add(error.detail);
  // This comes last because the error is moved away here, after its exit code and detail have been
  // taken.
  results.End(std::move(error), exit_code);
}

FFmpegError RunState::OpenSource(const RemuxPlan& plan, const AbortFlag& abort, std::string_view report_area,
                                 RunSource& source) {
  const LibAv& av = FFmpegRuntime::Api();
  OptionDictionary input = OptionDictionary::From(HlsOutput::SourceOptions(plan));
  FFmpegError error;
  source.handle = SourceHandle::Open(plan.url, input.Address(), abort.Address(), error);
  if (!error.Succeeded()) return error;
  // Marked before the streams are examined, so a source that connects but is slow to describe
  // itself already counts as answered.
  results.MarkAnswered();
  const auto answered = lifetime.Elapsed();
  // Opening removes the options libav used from the dictionary, so only after it do the remaining
  // keys show what was not recognised.
  if (!report_area.empty()) Report(input, report_area, "input", log);
  AVFormatContext* in = source.in = source.handle.Live();
  error = FFmpegError::From(av.avformat_find_stream_info(in, nullptr), "avformat_find_stream_info");
  if (!error.Succeeded()) return error;
  host::TraceLine("source answered in " + Seconds(answered) + "s, streams described " +
                  Seconds(lifetime.Elapsed() - answered) + "s later");

  source.kinds = SourceStreams::Kinds(in);
  source.carried = StreamChoice::Select(source.kinds, plan.audio_index);
  if (source.carried.empty())
    return FFmpegError::Decision(AVERROR_STREAM_NOT_FOUND, FFmpegFailure::SourceUnreadable,
                                 "the source carries no video or audio stream");
  source.subtitle_input = StreamChoice::Nth(source.kinds, TrackKind::Subtitle, plan.subtitle_index);
  // A negative subtitle_input is also the normal result when no subtitles were asked for, so the
  // plan's index is tested as well.
  if (plan.subtitle_index >= 0 && source.subtitle_input < 0) {
    error = FFmpegError::Decision(AVERROR_STREAM_NOT_FOUND, FFmpegFailure::Unsupported,
                                  "the source has no subtitle track " + std::to_string(plan.subtitle_index));
    error.about_subtitles = true;
    return error;
  }
  // Published only after the checks above, so a source rejected by one of them does not get its
  // tracks published here.
  results.PublishTracks(SourceStreams::Everything(in));
  return FFmpegError::Success();
}

FFmpegError RunState::NextPacket(AVFormatContext* in, AVFormatContext* out, AVPacket* packet,
                                 SubtitleTrack* subtitle) {
  const LibAv& av = FFmpegRuntime::Api();
  const int subtitle_input = subtitle != nullptr ? subtitle->Carrier().input_index : -1;
  while (true) {
    if (lifetime.Stopping()) return FFmpegError::Decision(0, FFmpegFailure::Canceled, "");
    // A held run waits here without reading, and goes on to the read below only if the hold ended
    // with a resume.
    if (lifetime.Held() && !lifetime.WaitWhileHeld()) return FFmpegError::Decision(0, FFmpegFailure::Canceled, "");
    const int result = av.av_read_frame(in, packet);
    if (result == AVERROR_EOF) return FFmpegError::Decision(0, FFmpegFailure::EndOfStream, "");
    if (result == AVERROR(EAGAIN)) {
      av.av_packet_unref(packet);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if (result < 0) {
      av.av_packet_unref(packet);
      return FFmpegError::From(result, "av_read_frame");
    }
    // A returned packet still holds its data and the caller must unreference it. A subtitle packet
    // is used up here and unreferenced before the next read.
    if (subtitle == nullptr || packet->stream_index != subtitle_input) return FFmpegError::Success();
    const FFmpegError delivered = subtitle->Deliver(packet, out);
    av.av_packet_unref(packet);
    if (!delivered.Succeeded()) log.Add(subtitle->Drop(delivered));
  }
}

std::string RunState::Seconds(std::chrono::steady_clock::duration elapsed) {
  char text[32];
  // The output is cut to fit the buffer, however long the duration; 1,260 ms gives "1.3".
  std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(elapsed).count());
  return text;
}

void RunState::Report(const OptionDictionary& options, std::string_view area, std::string_view what,
                      FFmpegLogBuffer& log) {
  if (!host::Trace::On()) return;
  std::string keys;
  for (const auto& key : options.Keys()) keys += (keys.empty() ? "" : ",") + key;
  if (!keys.empty())
    log.Add("[" + std::string(area) + "] " + std::string(what) + " options not recognised: " + keys);
}

// A derived handle's own members are already destroyed at this point, so Dispose has to manage
// with state_ alone.
HlsRunHandle::~HlsRunHandle() { Dispose(); }

int HlsRunHandle::Id() const { return state_->id; }
bool HlsRunHandle::HasExited() const { return state_->lifetime.Finished(); }
std::optional<int> HlsRunHandle::ExitCode() const {
  // Until the thread has finished there is no final code, so the caller gets none rather than a
  // value that could pass for a result.
  if (!HasExited()) return std::nullopt;
  return state_->results.ExitCode();
}
std::string HlsRunHandle::RecentOutput() const { return state_->log.Recent(); }
FFmpegError HlsRunHandle::Error() const { return state_->results.Error(); }
bool HlsRunHandle::SourceAnswered() const { return state_->results.Answered(); }
std::optional<std::vector<MediaStreamInfo>> HlsRunHandle::Tracks() const { return state_->results.Tracks(); }
// The hold is noticed at NextPacket's next check, so a read already under way still finishes and
// its packet is handled.
bool HlsRunHandle::Suspend() { return state_->lifetime.Hold(); }
bool HlsRunHandle::Resume() { return state_->lifetime.Resume(); }
void HlsRunHandle::KillTree() { state_->lifetime.Stop(); }
void HlsRunHandle::Dispose() { state_->lifetime.Dispose(); }

}  // namespace morvanta::media
