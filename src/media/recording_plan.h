#pragma once
// What a recording run is asked to do, how it ended, and the handle the recording manager holds.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "media/run_handle.h"

namespace morvanta::media {

struct RecordingPlan {
  std::string url;        // the live source address
  std::string file_path;  // the Matroska file to write
  int64_t max_bytes = 0;  // size limit of the file; below 1 means none
  std::chrono::milliseconds max_duration{0};  // length limit; zero or negative means none
  std::string user_agent;  // sent to an HTTP source; "" sends none

  bool operator==(const RecordingPlan&) const = default;

  // The source is fetched over http(s).
  bool OverHttp() const;
  // "RecordingPlan { Url = …, FilePath = …, MaxBytes = …, MaxDuration = [d.]hh:mm:ss[.fffffff],
  // UserAgent = …, OverHttp = … }", the address in its log form.
  std::string ToString() const;
  // A time span as [-][d.]hh:mm:ss[.fffffff].
  static std::string Span(std::chrono::milliseconds span);
};

struct RecordingPlanHash {
  std::size_t operator()(const RecordingPlan& plan) const;
};

// How a recording run ended; stored once when it ends.
enum class RecordingOutcome : int32_t {
  Running = 0,
  Ended = 1,          // the source ended, or the run ended without error
  SizeLimit = 2,      // the file reached its size limit
  DurationLimit = 3,  // the recording reached its length limit
  Stopped = 4,        // the run was stopped
  Failed = 5,         // any other failure; the file was not closed properly (no trailer)
};

class IRecordedFile {
 public:
  virtual ~IRecordedFile() = default;
  // Running until the run has ended; then how it ended.
  virtual RecordingOutcome Outcome() const = 0;
};

// What a recording run is to its owner.
class IRecordingProcess : public IMediaProcess, public IReportsFailure, public IRecordedFile {};

}  // namespace morvanta::media
