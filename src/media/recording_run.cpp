/*
 * Copies a live source into a Matroska file on a background thread. Begin creates the shared state
 * and hands it to both the thread and the returned handle, whose methods only read that state or
 * ask its lifetime to stop. On the thread, Run calls Store, which opens the source, declares the
 * output streams, writes the header, lets Pump move the packets and has Close finish the file. Run
 * then turns whatever came back, error or exception, into one outcome and one exit code.
 */
#include "media/recording_run.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include "host/cancellation.h"
#include "media/abort_flag.h"
#include "media/ffmpeg_handles.h"
#include "media/ffmpeg_log.h"
#include "media/ffmpeg_log_buffer.h"
#include "media/ffmpeg_runtime.h"
#include "media/recording_output.h"
#include "media/run_lifetime.h"
#include "media/run_results.h"
#include "media/stream_choice.h"

namespace morvanta::media {

// Everything the run's thread touches: it keeps this alive, so the handle may go first.
struct RecordingRun::Shared {
  explicit Shared(RecordingPlan run_plan, int run_id) : plan(std::move(run_plan)), id(run_id) {}

  const RecordingPlan plan;
  const int id;
  RunLifetime lifetime{RunLifetime::kJoinTimeoutMs};
  FFmpegLogBuffer log;
  RecordingClock clock;
  RunResults results;
  std::atomic<int64_t> written{0};
  // Running here means that no limit was reached. Pump sets it before returning success, and Run
  // reads it when it names the outcome.
  std::atomic<RecordingOutcome> limit{RecordingOutcome::Running};
  // Stays Running until the last steps of Run, which store the final value once.
  std::atomic<RecordingOutcome> outcome{RecordingOutcome::Running};
};

namespace {

std::atomic<int> run_counter{0};

using Shared = RecordingRun::Shared;

FFmpegError Failure(int32_t code, FFmpegFailure failure, std::string detail) {
  FFmpegError error;
  error.code = code;
  error.failure = failure;
  error.detail = std::move(detail);
  return error;
}

// One output stream per selected source stream, with its copy state.
FFmpegError Declare(AVFormatContext* source, AVFormatContext* output, const std::vector<int>& selected,
                    std::vector<Track>& tracks) {
  const LibAv& av = FFmpegRuntime::Api();
  for (const int index : selected) {
    const AVStream* in = source->streams[index];
    AVStream* out = av.avformat_new_stream(output, nullptr);
    if (out == nullptr) return FFmpegError::From(AVERROR(ENOMEM), "avformat_new_stream");
    if (const int copied = av.avcodec_parameters_copy(out->codecpar, in->codecpar); copied < 0) {
      return FFmpegError::From(copied, "avcodec_parameters_copy");
    }
    // The tag belongs to the source's container and may be invalid in Matroska; zero lets the
    // muxer choose its own.
    out->codecpar->codec_tag = 0;
    out->time_base = in->time_base;
    out->avg_frame_rate = in->avg_frame_rate;
    out->r_frame_rate = in->r_frame_rate;
    out->sample_aspect_ratio = in->sample_aspect_ratio;
    out->disposition = in->disposition;
    if (const int copied = av.av_dict_copy(&out->metadata, in->metadata, 0); copied < 0) {
      return FFmpegError::From(copied, "av_dict_copy");
    }
    Track& track = tracks.emplace_back();
    track.input_index = index;
    track.output_index = out->index;
    // All three time bases start as the source's. Store replaces the output one through Adopt once
    // the header is written.
    track.in_time_base = in->time_base;
    track.filter_time_base = in->time_base;
    track.out_time_base = in->time_base;
  }
  return FFmpegError::Success();
}

// Copies packets until the source ends, the run is stopped or a limit is reached.
FFmpegError Pump(Shared& shared, AVFormatContext* source, AVFormatContext* output, std::vector<Track>& tracks,
                 int64_t anchor, RecordingContinuity& continuity) {
  const LibAv& av = FFmpegRuntime::Api();
  PacketHandle handle = PacketHandle::Allocate();
  AVPacket* packet = handle.Live();
  int64_t applied = continuity.Offset();
  while (true) {
    // Checked before every read, so a stop is noticed between packets; a read that is blocking is
    // interrupted by the abort flag raised in Store.
    if (shared.lifetime.Stopping()) return Failure(0, FFmpegFailure::Canceled, "");
    const int read = av.av_read_frame(source, packet);
    // No data is ready yet, which is not an error; the short sleep keeps the loop from spinning on
    // a quiet source.
    if (read == AVERROR(EAGAIN)) {
      av.av_packet_unref(packet);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if (read == AVERROR_EOF) return Failure(0, FFmpegFailure::EndOfStream, "");
    if (read < 0) return FFmpegError::From(read, "av_read_frame");

    Track* track = StreamCopy::Find(tracks, packet->stream_index);
    // Drops packets of streams that were not selected and, for each track, everything before its
    // first key packet, since what precedes it could not be decoded from the file.
    if (track == nullptr || (!track->started && (packet->flags & AV_PKT_FLAG_KEY) == 0)) {
      av.av_packet_unref(packet);
      continue;
    }
    track->started = true;

    // The decode stamp is preferred because it rises steadily within a stream, whereas
    // presentation stamps move back and forth when pictures are reordered.
    const int64_t decoded_at = RecordingRun::Stamp(packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts, *track);
    const int64_t followed =
        continuity.Follow(track->input_index, decoded_at, RecordingRun::Stamp(packet->duration, *track));
    // A jump has just changed the offset. Rebasing must come before Deliver, so that this very
    // packet is already written with the new start offset, and it covers all tracks because the
    // offset is common to them.
    if (continuity.Offset() != applied) RecordingRun::Rebase(tracks, anchor, continuity.Offset());
    const int64_t shown_at = RecordingRun::Stamp(packet->pts, *track);
    // Length is measured on presentation time, shifted by the same offset; a packet without one
    // counts with its followed decode stamp. If both are unknown, the clock ignores the packet.
    shared.clock.Observe(shown_at != AV_NOPTS_VALUE ? shown_at + continuity.Offset() : followed);
    // Tested before delivery, so the packet that reaches the limit is not written: with 60,000 ms,
    // one lying 60 s after the earliest stamp ends the recording.
    if (shared.clock.Reached(shared.plan.max_duration)) {
      av.av_packet_unref(packet);
      shared.limit.store(RecordingOutcome::DurationLimit, std::memory_order_release);
      // A limit is a regular end, so success is returned and Close still writes the trailer; the
      // stored limit tells Run why the pump stopped.
      return FFmpegError::Success();
    }

    const FFmpegError delivered = StreamCopy::Deliver(packet, *track, output);
    av.av_packet_unref(packet);
    if (!delivered.Succeeded()) return delivered;

    if (output->pb != nullptr) {
      const int64_t written = output->pb->bytes_written;
      shared.written.store(written, std::memory_order_release);
      // Tested after delivery, so the packet that crosses the limit stays in the file and the
      // trailer still follows; the final file can therefore be somewhat larger than max_bytes.
      if (shared.plan.max_bytes >= 1 && written >= shared.plan.max_bytes) {
        shared.limit.store(RecordingOutcome::SizeLimit, std::memory_order_release);
        return FFmpegError::Success();
      }
    }
    applied = continuity.Offset();
  }
}

// Writes the trailer unless the pump failed; a failing trailer decides the outcome.
FFmpegError Close(Shared& shared, AVFormatContext* output, FFmpegError pumped) {
  // Passing Running leaves the limit out, so only the pump's error counts: a normal end, a limit
  // or a cancellation gets a trailer, any other failure returns unchanged.
  if (RecordingOutput::Conclude(pumped, RecordingOutcome::Running) == RecordingOutcome::Failed) return pumped;
  if (const int written = FFmpegRuntime::Api().av_write_trailer(output); written < 0) {
    // Conclude prefers a limit to an error, so a limit reached earlier must be cleared or the
    // failed trailer would be reported as SizeLimit or DurationLimit.
    shared.limit.store(RecordingOutcome::Running, std::memory_order_release);
    return FFmpegError::From(written, "av_write_trailer");
  }
  if (output->pb != nullptr) shared.written.store(output->pb->bytes_written, std::memory_order_release);
  return pumped;
}

FFmpegError Store(Shared& shared) {
  const LibAv& av = FFmpegRuntime::Api();
  AbortFlag abort;
  // Declared after the flag and therefore destroyed before it, as the callback holds a reference
  // to it.
  const RunLifetime::Registration raised = shared.lifetime.WhileRunning([&abort] { abort.Raise(); });

  OptionDictionary options = OptionDictionary::From(RecordingOutput::SourceOptions(shared.plan));
  FFmpegError error;
  SourceHandle input = SourceHandle::Open(shared.plan.url, options.Address(), abort.Address(), error);
  if (!error.Succeeded()) return error;
  AVFormatContext* source = input.Live();
  if (const int found = av.avformat_find_stream_info(source, nullptr); found < 0) {
    return FFmpegError::From(found, "avformat_find_stream_info");
  }
  const std::vector<int> selected = RecordingOutput::Select(SourceStreams::Kinds(source));
  if (selected.empty()) {
    return Failure(AVERROR_STREAM_NOT_FOUND, FFmpegFailure::SourceUnreadable,
                   "the source carries no video or audio stream");
  }
  // Opening and probing can take long; checking here keeps a run that was stopped meanwhile from
  // creating a folder or file.
  if (shared.lifetime.Stopping()) return Failure(0, FFmpegFailure::Canceled, "");

  const std::filesystem::path folder = std::filesystem::path(shared.plan.file_path).parent_path();
  // A bare file name has no parent folder to create. A failing creation throws and is turned into
  // an error in Run.
  if (!folder.empty()) std::filesystem::create_directories(folder);
  OutputContextHandle output_handle = OutputContextHandle::Create("matroska", shared.plan.file_path, error);
  if (!error.Succeeded()) return error;
  AVFormatContext* output = output_handle.Live();
  // Without flushing, data would wait in the I/O buffer and the byte count that Pump compares with
  // the size limit would lag behind.
  output->flags |= AVFMT_FLAG_FLUSH_PACKETS;

  std::vector<Track> tracks;
  tracks.reserve(selected.size());
  if (error = Declare(source, output, selected, tracks); !error.Succeeded()) return error;
  if ((output->oformat->flags & AVFMT_NOFILE) == 0) {
    if (error = output_handle.OpenIo(shared.plan.file_path); !error.Succeeded()) return error;
  }
  if (const int written = av.avformat_write_header(output, nullptr); written < 0) {
    return FFmpegError::From(written, "avformat_write_header");
  }
  const int64_t anchor = StreamChoice::Anchor(source->start_time, 0);
  // Has to follow the header, because a muxer may replace a stream's time base while writing it.
  for (Track& track : tracks) track.Adopt(output->streams[track.output_index]->time_base, anchor);

  RecordingContinuity continuity = RecordingRun::Continuity(source);
  FFmpegError pumped = Pump(shared, source, output, tracks, anchor, continuity);
  return Close(shared, output, std::move(pumped));
}

void Run(Shared& shared) {
  FFmpegLog::Scope capture = FFmpegLog::Capture(shared.log);
  FFmpegError error;
  // An exception leaving the thread's function would terminate the process, so those derived from
  // std::exception become an error value here.
  try {
    FFmpegRuntime::Require();
    error = Store(shared);
  } catch (const FFmpegException& failure) {
    error = failure.Error();
  } catch (const host::OperationCancelled&) {
    error = Failure(0, FFmpegFailure::Canceled, "the recording was stopped");
  } catch (const std::exception& failure) {
    error = Failure(0, FFmpegFailure::Other, std::string("recording loop failed: ") + failure.what());
  }
  // After a stop request, interrupted I/O can surface as any kind of error, so each one counts as
  // a cancellation. A success is left alone, which lets a limit reached before the stop keep its
  // name.
  if (shared.lifetime.Stopping() && error.failure != FFmpegFailure::None) error.failure = FFmpegFailure::Canceled;
  const RecordingOutcome outcome = RecordingOutput::Conclude(error, shared.limit.load(std::memory_order_acquire));
  if (!error.detail.empty()) shared.log.Add(error.detail);
  shared.outcome.store(outcome, std::memory_order_release);
  // Only Failed gives exit code 1; a stop, a limit and the end of the source all give 0.
  shared.results.End(std::move(error), outcome == RecordingOutcome::Failed ? 1 : 0);
}

}  // namespace

std::unique_ptr<IRecordingProcess> RecordingRun::Begin(RecordingPlan plan) {
  // fetch_add returns the previous value, so ids start at 1.
  auto shared = std::make_shared<Shared>(std::move(plan), run_counter.fetch_add(1) + 1);
  std::unique_ptr<RecordingRun> run(new RecordingRun(shared));
  // The lambda copies the shared pointer, so the state outlives the handle for as long as the
  // thread needs it.
  shared->lifetime.Start("recording-" + std::to_string(shared->id), [shared] { Run(*shared); });
  return run;
}

RecordingRun::~RecordingRun() { Dispose(); }

int RecordingRun::Id() const { return shared_->id; }
bool RecordingRun::HasExited() const { return shared_->lifetime.Finished(); }
// Empty while the thread is still working, so callers can tell "not finished" from exit code 0.
std::optional<int> RecordingRun::ExitCode() const {
  if (!HasExited()) return std::nullopt;
  return shared_->results.ExitCode();
}
void RecordingRun::KillTree() { shared_->lifetime.Stop(); }
std::string RecordingRun::RecentOutput() const { return shared_->log.Recent(); }
// Leaves shared_ in place, so the log, error and outcome remain readable afterwards.
void RecordingRun::Dispose() { shared_->lifetime.Dispose(); }
FFmpegError RecordingRun::Error() const { return shared_->results.Error(); }
RecordingOutcome RecordingRun::Outcome() const { return shared_->outcome.load(std::memory_order_acquire); }

// The unknown marker must not be scaled like a time. It is the same value as kUnknown in the clock
// and the continuity, so results pass straight to them. In a 1/90000 time base, 90,000 becomes
// 1,000,000 µs.
int64_t RecordingRun::Stamp(int64_t t, const Track& track) {
  if (t == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
  return FFmpegRuntime::Api().av_rescale_q(t, track.in_time_base, kMicroseconds);
}

void RecordingRun::Rebase(std::vector<Track>& tracks, int64_t anchor, int64_t offset) {
  const LibAv& av = FFmpegRuntime::Api();
  // Computed afresh from the anchor rather than added to the old value, so rounding does not build
  // up over many jumps. An anchor of 2 s and an offset of -15 s give 17 s, or 17,000 in a 1/1000
  // time base.
  for (Track& track : tracks) track.start_offset = av.av_rescale_q(anchor - offset, kMicroseconds, track.out_time_base);
}

RecordingContinuity RecordingRun::Continuity(const AVFormatContext* source) {
  const bool discontinuous = source->iformat != nullptr && (source->iformat->flags & AVFMT_TS_DISCONT) != 0;
  return RecordingContinuity(RecordingContinuity::JumpFor(discontinuous));
}

}  // namespace morvanta::media
