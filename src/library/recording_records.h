#pragma once
// The records that travel between the recording manager, the start for a catalogue item, the
// schedule sweep and the recording routes, and the sentences a start answers with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvanta::library {

using Json = nlohmann::ordered_json;

// What to record: the source addresses to try (best first), the catalogue item, the title that
// names the file, "recording" or "timeshift", and the planned length in ms (0 when unknown).
struct RecordingRequest {
  std::vector<std::string> candidate_urls;
  int64_t server_id = 0;
  std::string content_type;  // "live", "movie" or "episode"
  int64_t content_id = 0;
  std::string title;
  std::string kind = "recording";
  int64_t duration_ms = 0;

  bool operator==(const RecordingRequest&) const = default;
};

// The answer of a start: the new `recordings` row, or the reason there is none.
struct RecordingStarted {
  std::optional<Json> row;
  std::optional<std::string> error;

  bool operator==(const RecordingStarted&) const = default;
  static RecordingStarted Refused(std::string_view error) { return {std::nullopt, std::string(error)}; }
};

// One row as the retention rule sees it.
struct RecordingSummary {
  int64_t id = 0;
  std::string kind;
  std::string state;
  int64_t started_at = 0;
  std::optional<int64_t> ended_at;
  int64_t size_bytes = 0;

  bool operator==(const RecordingSummary&) const = default;
};

// The error texts of a start. The first four reach the recording routes (409, 409, 507, 500);
// the last three only the schedule sweep, which stores them as a schedule's message.
struct RecordingErrors {
  static constexpr std::string_view kAlreadyRecording = "This item is already being recorded.";
  static constexpr std::string_view kLineWatched =
      "The provider line is carrying a stream that is being watched, so the recording waits its turn.";
  static constexpr std::string_view kFolderFull =
      "The recordings folder is at its size limit and nothing older could be removed.";
  static constexpr std::string_view kNotStarted =
      "The recording could not be started: the provider did not send a stream this player can store.";
  static constexpr std::string_view kServerMissing = "playback.server_missing";
  static constexpr std::string_view kItemNotFound = "Item not found";
  static constexpr std::string_view kNoStreamUrl = "playback.no_stream_url";
};

}  // namespace morvanta::library
