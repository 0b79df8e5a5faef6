#include "media/hls_run.h"

#include <cstdio>
#include <thread>

#include "host/cancellation.h"
#include "host/trace.h"
#include "media/ffmpeg_log.h"
#include "media/ffmpeg_runtime.h"
#include "media/libav.h"
#include "media/subtitle_track.h"

namespace morvanta::media {

void RunState::Conclude(std::string_view what, const std::function<FFmpegError()>& work) {
  FFmpegLog::Scope capture = FFmpegLog::Capture(log);
  FFmpegError error;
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
  if (lifetime.Stopping() && !error.Succeeded()) error.failure = FFmpegFailure::Canceled;
  const int exit_code = RunResults::ExitCodeFor(error);
  if (!error.detail.empty()) log.Add(error.detail);
  results.End(std::move(error), exit_code);
}

FFmpegError RunState::NextPacket(AVFormatContext* in, AVFormatContext* out, AVPacket* packet,
                                 SubtitleTrack* subtitle) {
  const LibAv& av = FFmpegRuntime::Api();
  const int subtitle_input = subtitle != nullptr ? subtitle->Carrier().input_index : -1;
  while (true) {
    if (lifetime.Stopping()) return FFmpegError::Decision(0, FFmpegFailure::Canceled, "");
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
    if (subtitle == nullptr || packet->stream_index != subtitle_input) return FFmpegError::Success();
    const FFmpegError delivered = subtitle->Deliver(packet, out);
    av.av_packet_unref(packet);
    if (!delivered.Succeeded()) log.Add(subtitle->Drop(delivered));
  }
}

std::string RunState::Seconds(std::chrono::steady_clock::duration elapsed) {
  char text[32];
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

HlsRunHandle::~HlsRunHandle() { Dispose(); }

int HlsRunHandle::Id() const { return state_->id; }
bool HlsRunHandle::HasExited() const { return state_->lifetime.Finished(); }
std::optional<int> HlsRunHandle::ExitCode() const {
  if (!HasExited()) return std::nullopt;
  return state_->results.ExitCode();
}
std::string HlsRunHandle::RecentOutput() const { return state_->log.Recent(); }
FFmpegError HlsRunHandle::Error() const { return state_->results.Error(); }
bool HlsRunHandle::SourceAnswered() const { return state_->results.Answered(); }
std::optional<std::vector<MediaStreamInfo>> HlsRunHandle::Tracks() const { return state_->results.Tracks(); }
bool HlsRunHandle::Suspend() { return state_->lifetime.Hold(); }
bool HlsRunHandle::Resume() { return state_->lifetime.Resume(); }
void HlsRunHandle::KillTree() { state_->lifetime.Stop(); }
void HlsRunHandle::Dispose() { state_->lifetime.Dispose(); }

}  // namespace morvanta::media
