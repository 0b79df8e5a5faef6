#pragma once
// What the back end is doing while a playback session opens, kept in memory per opening id so
// that the front end can poll it. The start route begins a report, the session manager notes its
// stages and finishes it, the status route reads it. Reports live 300 s; each Begin cleans the
// store down to 32 reports.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "host/clock.h"

namespace morvanta::media {

// One report as stored.
struct Opening {
  int64_t started_at = 0;  // Unix ms when the report was begun
  std::string note;        // the current note: a localisation key for the front end
  int64_t noted_at = 0;    // Unix ms of the last change of the note
  bool finished = false;   // the opening is over, whatever its result

  bool operator==(const Opening&) const = default;
};

// What a reader gets.
struct OpeningReport {
  std::string note;
  int64_t waited_ms = 0;  // ms since the report was begun
  bool finished = false;

  bool operator==(const OpeningReport&) const = default;
};
std::ostream& operator<<(std::ostream& out, const OpeningReport& report);

class IOpeningReports {
 public:
  virtual ~IOpeningReports() = default;
  // Starts (or restarts) the report of `opening_id` with the note "opening.note.reaching_provider",
  // then drops expired reports and the oldest beyond 32.
  virtual void Begin(std::string_view opening_id) = 0;
  // Sets the current note; an empty note is ignored, a finished report keeps its note, an unknown
  // id gets a new report that starts now.
  virtual void Note(std::string_view opening_id, std::string_view note) = 0;
  // Marks the opening over with the note "opening.note.arranging_picture" (creating the report
  // when missing).
  virtual void Finish(std::string_view opening_id) = 0;
  // The report, or none for an invalid or unknown id. A report begun more than 300000 ms ago is
  // removed and gives none.
  virtual std::optional<OpeningReport> Read(std::string_view opening_id) = 0;
};

class OpeningReports final : public IOpeningReports {
 public:
  static constexpr int64_t kLifetimeMs = 300'000;
  static constexpr std::size_t kKept = 32;
  static constexpr std::size_t kMaxIdLength = 64;
  static constexpr std::string_view kReachingProvider = "opening.note.reaching_provider";
  static constexpr std::string_view kNoAnswerYet = "opening.note.no_answer_yet";
  static constexpr std::string_view kAnotherWayIn = "opening.note.another_way_in";
  static constexpr std::string_view kArrangingPicture = "opening.note.arranging_picture";

  explicit OpeningReports(const host::IClock& clock) : clock_(clock) {}

  void Begin(std::string_view opening_id) override;
  void Note(std::string_view opening_id, std::string_view note) override;
  void Finish(std::string_view opening_id) override;
  std::optional<OpeningReport> Read(std::string_view opening_id) override;

  // The id trimmed of white space at both ends; none when it is then empty or longer than 64
  // characters (every operation ignores such ids).
  static std::optional<std::string> IdOf(std::string_view opening_id);

 private:
  int64_t NowMs() const;
  // Removes reports older than the lifetime, then the oldest while more than 32 remain.
  void DropWhatIsNoLongerRead(int64_t now);

  const host::IClock& clock_;
  std::mutex mutex_;
  std::map<std::string, Opening, std::less<>> openings_;
};

}  // namespace morvanta::media
