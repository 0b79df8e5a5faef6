#pragma once
// "/api/recordings": recordings of live channels, films and episodes in the front end's hands:
// list, limits, start now (also the time-shift capture of a live channel), read, stop, delete and
// play back through a playback session. Provider addresses are built here and handed to the
// recording manager only; they never reach a reply or a log line (they hold the password).
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "contract/json_record.h"
#include "data/database.h"
#include "host/app_paths.h"
#include "host/http_message.h"
#include "library/recordings.h"
#include "live/remux_sessions.h"
#include "live/track_discovery.h"
#include "media/client_codecs.h"
#include "security/subscription_secrets.h"

namespace morvanta::api::library {

class RecordingEndpoints {
 public:
  using Json = contract::Json;

  static host::Reply ListRecordings(morvanta::library::IRecordings& recordings, std::stop_token stop);
  static host::Reply DescribeLimits(morvanta::library::IRecordings& recordings, std::stop_token stop);
  // Checks the kind of item and of capture, the account and the catalogue item, builds the
  // candidate addresses and asks the recording manager; its refusal sentences answer 409, 507 or
  // 500 by exact text.
  static host::Reply StartRecording(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                    morvanta::library::IRecordings& recordings, live::ITrackDiscovery& tracks,
                                    std::int64_t server_id, const std::string& content_type, std::int64_t content_id,
                                    const std::optional<std::string>& kind, std::stop_token stop);
  // The recording, or {} when no recording has the id.
  static host::Reply GetRecording(morvanta::library::IRecordings& recordings, std::int64_t id, std::stop_token stop);
  static host::Reply StopRecording(morvanta::library::IRecordings& recordings, std::int64_t id, std::stop_token stop);
  // A playback session of the recorded file from the clamped offset.
  static host::Reply PlayRecording(const data::Database& db, morvanta::library::IRecordings& recordings,
                                   live::IRemuxSessions& sessions, const host::ListenPort& listening, std::int64_t id,
                                   std::optional<std::int64_t> offset_ms, const media::ClientCodecs& client,
                                   std::stop_token stop);
  static host::Reply DeleteRecording(morvanta::library::IRecordings& recordings, std::int64_t id,
                                     std::stop_token stop);

  // The status a start refusal answers with: 409, 507, else 500.
  static int StatusOf(const std::optional<std::string>& error);
};

}  // namespace morvanta::api::library
