/*
 * Holds the recording rules that need no file or database access: final states, file names, the
 * playback start and which rows to delete. Each function works from its arguments alone, except
 * that file names use the machine's local time zone. Expired only returns ids; the deleting is
 * left to the caller.
 */
#include "library/recording_rules.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <numeric>

#include "contract/unicode_text.h"

namespace morvanta::library {
namespace {

using contract::UnicodeText;

bool ForbiddenInName(char32_t c) {
  // Control characters, including delete and the range 0x80 to 0x9F, are refused before the
  // punctuation.
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    // The dot is refused too, so the only dot in a finished name is the one before "mkv", where
    // NumberedFileName splits it.
    case U'<': case U'>': case U':': case U'"': case U'/': case U'\\': case U'|': case U'?': case U'*': case U'.':
      return true;
    default:
      return false;
  }
}

// The title as code points, each forbidden one replaced by a blank.
std::u32string Sanitise(std::string_view title) {
  std::u32string out;
  // The loop has no step of its own because NextCodePoint moves the position forward.
  for (std::size_t at = 0; at < title.size();) {
    const char32_t c = UnicodeText::NextCodePoint(title, at);
    out.push_back(ForbiddenInName(c) ? U' ' : c);
  }
  return out;
}

void TrimEndSpaces(std::u32string& text) {
  while (!text.empty() && UnicodeText::IsWhiteSpace(text.back())) text.pop_back();
}

std::string LocalMinute(std::chrono::system_clock::time_point instant) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(instant));
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  // Hours and minutes are joined by a dash, since a colon is among the characters kept out of
  // names.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min);
  return text;
}

}  // namespace

std::string RecordingRules::FinalState(int64_t size_bytes, bool closed_cleanly) {
  return size_bytes > 0 && closed_cleanly ? "completed" : "failed";
}

std::string RecordingRules::StateOnDisk(std::string_view state, int64_t size_on_disk) {
  // A row marked completed whose file is empty or gone counts as failed; other states pass through
  // unchanged.
  if (state == "completed" && size_on_disk <= 0) return "failed";
  return std::string(state);
}

std::string RecordingRules::FileName(std::string_view title, std::chrono::system_clock::time_point started_at) {
  std::u32string name = Sanitise(title);
  TrimEndSpaces(name);
  const auto first = std::find_if(name.begin(), name.end(), [](char32_t c) { return !UnicodeText::IsWhiteSpace(c); });
  name.erase(name.begin(), first);
  // The limit counts code points, not bytes, so a cut never splits a UTF-8 sequence. Blanks at
  // both ends are gone by now and do not use up the limit, but the cut can leave a new one at the
  // end, hence the second trim.
  if (name.size() > kTitleCharacters) {
    name.resize(kTitleCharacters);
    TrimEndSpaces(name);
  }
  std::string out;
  if (name.empty()) {
    out = "Recording";
  } else {
    for (char32_t c : name) UnicodeText::AppendUtf8(out, c);
  }
  return out + " " + LocalMinute(started_at) + ".mkv";
}

std::string RecordingRules::NumberedFileName(std::string_view name, int32_t number) {
  // The first file keeps its plain name. Number 2 turns "Film 2024-01-02 20-15.mkv" into "Film
  // 2024-01-02 20-15 (2).mkv".
  if (number <= 1) return std::string(name);
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view extension = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  return std::string(stem) + " (" + std::to_string(number) + ")" + std::string(extension);
}

int64_t RecordingRules::PlaybackOffsetMs(int64_t requested_ms, int64_t playable_ms) {
  if (requested_ms < 1) return 0;
  if (playable_ms < 1) return requested_ms;
  // Keeps the start at least 3 s before the playable end: a request for 10000 with 11000 playable
  // gives 8000. With only 2000 playable the result is 0, not a negative offset.
  return std::min(requested_ms, std::max<int64_t>(0, playable_ms - 3000));
}

std::vector<int64_t> RecordingRules::Expired(std::span<const RecordingSummary> summaries, int64_t now,
                                             const data::RecordingLimits& limits) {
  const int64_t timeshift_kept =
      std::chrono::duration_cast<std::chrono::seconds>(limits.timeshift_kept_after_stop).count();
  // Widened before multiplying so that a large number of days cannot overflow 32 bits; 30 days are
  // 2,592,000 s.
  const int64_t retention = static_cast<int64_t>(limits.retention_days) * 86'400;
  // Age counts from the end of a recording, or from its start when no end is stored.
  auto reference = [](const RecordingSummary& s) { return s.ended_at.value_or(s.started_at); };

  std::vector<int64_t> expired;
  std::vector<const RecordingSummary*> kept;
  for (const RecordingSummary& summary : summaries) {
    // A running recording never expires, but its size still counts towards the total below.
    if (summary.state == "recording") {
      kept.push_back(&summary);
      continue;
    }
    const int64_t at = reference(summary);
    // Both limits include the exact moment: a row whose age equals the limit is gone. A timeshift
    // goes at whichever limit it reaches first.
    const bool gone = (summary.kind == "timeshift" && now - timeshift_kept >= at) || !(now - retention < at);
    if (gone) {
      expired.push_back(summary.id);
    } else {
      kept.push_back(&summary);
    }
  }

  int64_t total = std::accumulate(kept.begin(), kept.end(), int64_t{0},
                                  [](int64_t sum, const RecordingSummary* s) { return sum + s->size_bytes; });
  std::vector<const RecordingSummary*> candidates;
  std::copy_if(kept.begin(), kept.end(), std::back_inserter(candidates),
               [](const RecordingSummary* s) { return s->state != "recording"; });
  // Oldest first; the stable sort keeps rows of equal age in the order they came in.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const RecordingSummary* a, const RecordingSummary* b) { return reference(*a) < reference(*b); });
  for (const RecordingSummary* candidate : candidates) {
    // With a limit of 100 and kept sizes 50, 40 and 30 from oldest to newest, the total of 120
    // falls to 70 after the first and the loop stops. If running recordings alone exceed the
    // limit, every finished row is given up and the total stays above it.
    if (total <= limits.max_total_bytes) break;
    expired.push_back(candidate->id);
    total -= candidate->size_bytes;
  }
  return expired;
}

}  // namespace morvanta::library
