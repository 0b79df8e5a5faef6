#pragma once
// Line health: every status poll of a session adds a sample of how much media it has produced;
// a session that produces clearly less media than the time that passes is falling behind, and
// the status reply then offers a smaller version of the same channel or film (the same name at
// the next lower quality).
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/database.h"
#include "live/remux_records.h"
#include "providers/channel_name.h"

namespace morvanta::live {

struct LineSample {
  int64_t produced_ms = 0;  // the session's produced media time when sampled
  std::chrono::system_clock::time_point at;

  bool operator==(const LineSample&) const = default;
};

// The codes of a health reading.
enum class LineVerdict : int32_t {
  Unknown = 0,       // not enough samples to tell, or the session is not being watched
  KeepingUp = 1,
  FallingBehind = 2,
};

class ILineHealth {
 public:
  virtual ~ILineHealth() = default;
  // Adds a sample of a running, unpaused session and reads its line; a paused, held or stopped
  // session loses its samples and reads Unknown, as does an unknown one (found false). Every call
  // first drops the samples of sessions not polled for 5 min.
  virtual LineVerdict Watch(const SessionBuffer& status, std::chrono::system_clock::time_point now) = 0;
  // Drops the session's samples (the stop route calls it).
  virtual void Forget(const std::string& session_id) = 0;
};

// The rules over one sample list.
class LineHealth {
 public:
  static constexpr std::size_t kMinimumSamples = 6;
  static constexpr std::chrono::seconds kMinimumSpan{30};
  static constexpr double kSlowFactor = 0.8;
  static constexpr std::chrono::seconds kWindow{45};
  static constexpr std::size_t kMostSamples = 240;
  static constexpr std::chrono::minutes kIdleSession{5};

  // Unknown with fewer than 6 samples or a span below 30 s; FallingBehind when the media
  // produced over the span is less than 0.8 × the span; KeepingUp otherwise.
  static LineVerdict Read(const std::vector<LineSample>& samples);
  // Keeps the samples of the last 45 s plus the one just before them, and at most 240.
  static void Trim(std::vector<LineSample>& samples, std::chrono::system_clock::time_point now);
  // The highest segment number among `names` plus 1; 0 without numbered names.
  static int32_t SegmentsWritten(const std::vector<std::string>& names);
  // The run of digits that ends the file name (folder and extension left out); -1 when there is
  // none or it does not fit 32 bits.
  static int32_t SequenceOf(std::string_view file_name);
};

// The per-session sample lists; one process-wide instance.
class LineHealthWatch final : public ILineHealth {
 public:
  LineVerdict Watch(const SessionBuffer& status, std::chrono::system_clock::time_point now) override;
  void Forget(const std::string& session_id) override;

 private:
  struct Samples {
    std::mutex mutex;
    std::vector<LineSample> list;
  };
  void Prune(std::chrono::system_clock::time_point now);

  std::mutex map_mutex_;  // guards the map for the moment of each access, never while waiting
  std::unordered_map<std::string, std::shared_ptr<Samples>> sessions_;
};

// A smaller version of a channel or film offered to a session that falls behind.
struct SmallerVersion {
  int64_t stream_id = 0;
  std::string name;
  std::string quality;

  bool operator==(const SmallerVersion&) const = default;
};

class SmallerVersions {
 public:
  static constexpr int kCandidateRows = 400;

  // The offer for the item (a live channel, else a film) of the account: another entry of the
  // same base name at the next lower quality present. None for ids of 0 or less, an unknown item,
  // or a name without base name or quality. Database failures and cancellation propagate.
  static std::optional<SmallerVersion> Find(const data::Database& database, int64_t server_id, int64_t stream_id,
                                            bool live, std::stop_token cancel);
  // The candidate of the same base name (any letter case) whose quality ranks next below the
  // current one; the first in row order among equals.
  static std::optional<SmallerVersion> Choose(const providers::ChannelName& current,
                                              const std::vector<SmallerVersion>& candidates);
  // One candidate per row with a non-blank string "name"; quality left empty.
  static std::vector<SmallerVersion> Candidates(const nlohmann::ordered_json& rows);
  // {"stream_id", "name", "quality"}.
  static nlohmann::ordered_json Describe(const SmallerVersion& offer);
  // A LIKE pattern (escape character "\") that matches every name beginning with `base_name`.
  static std::string Prefix(std::string_view base_name);
};

}  // namespace morvanta::live
