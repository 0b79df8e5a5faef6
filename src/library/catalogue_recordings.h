#pragma once
// Starting a recording by naming a catalogue item: its account, title, provider addresses and,
// for a film or an episode, its running time. The schedule sweep starts its captures here; the
// recording routes' own start handler uses the same building blocks.
#include <array>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "data/database.h"
#include "library/recording_records.h"
#include "library/recordings.h"
#include "live/track_discovery.h"
#include "security/subscription_secrets.h"

namespace morvanta::library {

class CatalogueRecordings {
 public:
  // The extensions tried for a live channel, in this order.
  static constexpr std::array<std::string_view, 2> kLiveExtensions{"ts", "m3u8"};

  // Starts a "recording" of item `content_id` ("live", "movie" or "episode") of account
  // `server_id`. Refuses with "playback.server_missing" (no account), "Item not found" (no
  // catalogue row) or "playback.no_stream_url" (no address); otherwise the manager's answer.
  // `duration_ms` above 0 is the planned length; else a film's or episode's running time from the
  // track discovery (0 for live channels and playlist accounts). A content type without a provider
  // stream kind throws the address builder's argument error; database failures pass on.
  static RecordingStarted StartFor(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                   IRecordings& recordings, live::ITrackDiscovery& tracks, int64_t server_id,
                                   std::string_view content_type, int64_t content_id, int64_t duration_ms,
                                   std::stop_token cancel);

  // The item's name ("live": `channels`, "movie": `movies`, others: `episodes` by `ep_id`); none
  // without a row, "" for a null name.
  static std::optional<std::string> Title(const data::Database& db, int64_t server_id, std::string_view content_type,
                                          int64_t content_id, std::stop_token cancel);
  // The stored address of a playlist stream, opened: one address, or none when nothing is stored.
  static std::vector<std::string> PlaylistUrl(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                              int64_t server_id, int64_t stream_id, std::stop_token cancel);
  // One provider address per extension: "ts" then "m3u8" for "live"; else the item's stored
  // extension first, then the stored-file list.
  static std::vector<std::string> ProviderUrls(security::ISubscriptionSecrets& secrets, live::ITrackDiscovery& tracks,
                                               const Json& server, int64_t server_id, std::string_view content_type,
                                               std::string_view kind, int64_t content_id, std::stop_token cancel);
  // None for nothing or null; a string's text; any other value's JSON text without its leading and
  // trailing double quotes.
  static std::optional<std::string> Text(const Json* node);
};

}  // namespace morvanta::library
