#pragma once
// What the copy run and the transcode run share: the state their thread and their handle both
// hold (so either may go first), the thread body's outcome rules, and the handle that answers
// from that state.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/abort_flag.h"
#include "media/ffmpeg_error.h"
#include "media/ffmpeg_handles.h"
#include "media/ffmpeg_log_buffer.h"
#include "media/option_dictionary.h"
#include "media/run_handle.h"
#include "media/run_lifetime.h"
#include "media/remux_plan.h"
#include "media/run_results.h"
#include "media/source_streams.h"

struct AVFormatContext;
struct AVPacket;

namespace morvanta::media {

class SubtitleTrack;

// A run's source, open and described.
struct RunSource {
  SourceHandle handle;               // keeps the source open
  AVFormatContext* in = nullptr;     // the open source
  std::vector<TrackKind> kinds;      // the kind of each of its streams
  std::vector<int> carried;          // the streams carried into HLS (StreamChoice::Select)
  int subtitle_input = -1;           // the asked subtitle stream, -1 when none was asked
};

struct RunState {
  explicit RunState(int run_id) : id(run_id), lifetime(RunLifetime::kJoinTimeoutMs) {}
  virtual ~RunState() = default;

  const int id;
  RunLifetime lifetime;
  FFmpegLogBuffer log;
  RunResults results;

  // The thread body: with libav's log captured into `log` and the libraries required, runs
  // `work`. A media failure gives its error, a cancellation (0, Canceled, "the session was
  // stopped"), any other failure (0, Other, "<what> loop failed: <message>"); a failure while the
  // run is stopping becomes Canceled. Stores the error and its exit code and adds a non-empty
  // detail to the log.
  void Conclude(std::string_view what, const std::function<FFmpegError()>& work);

  // The pump's next packet of a carried stream, read into `packet`: success when one is there;
  // otherwise how the pump ends: (0, Canceled) when the run is stopping (or a hold ends with a
  // stop), (0, EndOfStream) at the source's end, the read's failure ("av_read_frame"). A
  // try-again answer is retried after 2 ms. Packets of the subtitle stream go to `subtitle` (a
  // failed cue only adds its Drop line to the log) and are not returned.
  FFmpegError NextPacket(AVFormatContext* in, AVFormatContext* out, AVPacket* packet, SubtitleTrack* subtitle);

  // Opens `plan`'s source with its source options, libav aborting through `abort`; marks the source
  // answered; reports the input options left unused under `report_area` when that is not empty;
  // reads the source's streams (a trace line tells how long answering and describing took);
  // chooses the carried streams and the subtitle stream and publishes the source's tracks. Fails
  // with the opening's or the reading's error, (STREAM_NOT_FOUND, SourceUnreadable) when no video
  // or audio stream can be carried, and (STREAM_NOT_FOUND, Unsupported, about subtitles) when the
  // asked subtitle track is not there.
  FFmpegError OpenSource(const RemuxPlan& plan, const AbortFlag& abort, std::string_view report_area,
                         RunSource& source);

  // Seconds with one digit after the point, for the trace lines.
  static std::string Seconds(std::chrono::steady_clock::duration elapsed);
  // With tracing on and keys left unused in `options`, adds
  // "[<area>] <what> options not recognised: <keys>" to `log`.
  static void Report(const OptionDictionary& options, std::string_view area, std::string_view what,
                     FFmpegLogBuffer& log);
};

// The handle of a run into HLS, answered from its state.
class HlsRunHandle : public IHlsRun {
 public:
  // Disposes the run.
  ~HlsRunHandle() override;

  int Id() const final;
  bool HasExited() const final;
  std::optional<int> ExitCode() const final;
  std::string RecentOutput() const final;
  FFmpegError Error() const final;
  bool SourceAnswered() const final;
  std::optional<std::vector<MediaStreamInfo>> Tracks() const final;
  bool Suspend() final;
  bool Resume() final;
  void KillTree() final;
  void Dispose() final;

 protected:
  explicit HlsRunHandle(std::shared_ptr<RunState> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<RunState> state_;
};

}  // namespace morvanta::media
