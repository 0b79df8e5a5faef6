#pragma once
// The audio and subtitle tracks, the running time and the container extension of one film or
// episode of one provider, from the cheapest source that knows: the stored catalogue, the
// provider's own item information, a short probe of the stream, or what a running playback
// session already found.
//
// A track list is {"audio_tracks": [...], "subtitle_tracks": [...]}; each track has "index",
// "language", "codec" and "title".
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/database.h"
#include "live/track_memory.h"
#include "media/media_inspection.h"
#include "media/media_inspector.h"
#include "providers/xtream_api.h"
#include "security/subscription_secrets.h"

namespace morvanta::live {

class ITrackDiscovery {
 public:
  using Json = nlohmann::ordered_json;
  virtual ~ITrackDiscovery() = default;
  // The tracks of item `stream_id` ("movie", "episode", ...) of the account `server` (its
  // `servers` row). Never fails for a provider or probe failure: those give the empty track list.
  // `may_probe` false (a stream of that account is playing) leaves the source alone and answers
  // from the session memory. Throws host::OperationCancelled when `cancel` fires.
  virtual Json Tracks(const Json& server, std::string_view content_type, int64_t stream_id, std::stop_token cancel,
                      bool may_probe) = 0;
  // The running time in ms of a "movie" or "series" (episode) item; 0 when unknown or on any
  // failure but cancellation.
  virtual int64_t DurationMs(const Json& server, std::string_view kind, int64_t id, std::stop_token cancel) = 0;
  // The stored container extension of a "movie" or "episode" ("mkv"), without blanks and leading
  // dots; "" when unknown.
  virtual std::string ContainerExtension(int64_t server_id, std::string_view content_type, int64_t content_id,
                                         std::stop_token cancel) = 0;
};

class TrackDiscovery final : public ITrackDiscovery {
 public:
  TrackDiscovery(const data::Database& database, providers::IXtreamApi& api, media::IMediaInspector& inspector,
                 ITrackMemory& memory, security::ISubscriptionSecrets& secrets)
      : database_(database), api_(api), inspector_(inspector), memory_(memory), secrets_(secrets) {}

  Json Tracks(const Json& server, std::string_view content_type, int64_t stream_id, std::stop_token cancel,
              bool may_probe) override;
  int64_t DurationMs(const Json& server, std::string_view kind, int64_t id, std::stop_token cancel) override;
  std::string ContainerExtension(int64_t server_id, std::string_view content_type, int64_t content_id,
                                 std::stop_token cancel) override;

  // A probe: 15 s, 3,000,000 µs of analysis, 5,000,000 bytes.
  static media::MediaInspection ProbeBudget() { return {std::chrono::seconds(15), 3'000'000, 5'000'000}; }
  // "duration_secs", "duration_in_seconds", "duration".
  static const std::vector<std::string_view>& DurationKeys();

  // Readers of provider JSON. A null or missing value (nullptr) is "nothing".
  // A string's text; any other value's JSON text without leading and trailing double quotes.
  static std::optional<std::string> Text(const Json* value);
  // Text read as a 64-bit integer (blanks and a sign allowed).
  static std::optional<int64_t> Number(const Json* value);
  // Text read as a floating-point number.
  static std::optional<double> Numeric(const Json* value);
  // Nothing, [], {}, false, "", or a non-string whose Numeric is 0. The string "0" is not.
  static bool IsFalsy(const Json* value);
  // An object as a sequence of itself; the object elements of an array; else nothing.
  static std::vector<const Json*> Sequence(const Json* value);
  // Seconds above 60 (as number or text, "," read as "."), or "h:m:s" / "m:s"; none otherwise.
  static std::optional<int64_t> ParseDurationMs(const Json* value);
  static Json EmptyTracks();
  // Either array is a non-empty array.
  static bool HasTracks(const Json& tracks);
  // The member of an object, or nullptr.
  static const Json* Member(const Json& object, std::string_view name);

 private:
  std::optional<int64_t> StoredDurationMs(int64_t server_id, std::string_view kind, int64_t id,
                                          const std::stop_token& cancel);
  std::optional<Json> ProviderTracks(const Json& server, std::string_view kind, int64_t stream_id,
                                     const std::stop_token& cancel);
  std::optional<Json> Info(const Json& server, std::string_view kind, int64_t id, bool accept_whole_answer,
                           const std::stop_token& cancel);
  Json ProbeTracks(const std::string& address, const std::stop_token& cancel);
  std::string BuildUrl(const Json& server, std::string_view kind, int64_t stream_id, std::string_view extension);

  const data::Database& database_;
  providers::IXtreamApi& api_;
  media::IMediaInspector& inspector_;
  ITrackMemory& memory_;
  security::ISubscriptionSecrets& secrets_;
};

}  // namespace morvanta::live
