#pragma once
// The playback-session routes under "/api/streams": start, edge preparation, stop, list, pause,
// status, frame, live rewind, start-up budget, opening reports, line status and the player's
// picture reports, with the readers and rules they share.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "contract/catalogue_records.h"
#include "contract/json_object.h"
#include "data/database.h"
#include "host/app_paths.h"
#include "host/clock.h"
#include "host/http_message.h"
#include "live/edge_memory.h"
#include "live/line_health.h"
#include "live/provider_capabilities.h"
#include "live/remux_records.h"
#include "live/remux_sessions.h"
#include "live/track_discovery.h"
#include "media/frame_grabber.h"
#include "media/opening_reports.h"
#include "providers/xtream_api.h"
#include "security/subscription_secrets.h"

namespace morvanta::api::playback {

class StreamsRemuxEndpoints {
 public:
  using Json = nlohmann::ordered_json;

  // The query values of the start route beyond the path.
  struct StartOptions {
    std::optional<std::string> opening_id;
    std::optional<bool> transcode;
    std::optional<std::int64_t> offset_ms;
    std::optional<std::int32_t> audio_index;
    std::optional<std::int32_t> subtitle_index;
    std::optional<std::string> subtitle_codec;
    std::optional<bool> client_hevc, client_hevc10, client_vp9, client_av1;
  };

  // POST "/remux/start/{server_id:long}/{content_type}/{stream_id:long}": starts a session and
  // answers {"session_id","hls_url","duration_ms","connection_limit"}. 404
  // "playback.server_missing" / "playback.no_stream_url"; 400 "playback.unsupported_content"
  // ("episode" reads as "series"; types compared exactly); 500 with the manager's key or
  // "playback.could_not_start".
  static host::Reply StartRemux(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                live::IRemuxSessions& sessions, live::ITrackDiscovery& tracks,
                                providers::IXtreamApi& xtream, const host::ListenPort& listening,
                                media::IOpeningReports& openings, std::int64_t server_id,
                                const std::string& content_type, std::int64_t stream_id, StartOptions options,
                                std::stop_token stop);

  // POST "/prepare": resolves and remembers a film's or episode's edge ahead of a start.
  // {"ok":true,"skipped":false,"prepared":P} or the skipped reply; 422
  // "playback.prepare_details_missing"; 404 "playback.server_missing".
  static host::Reply PrepareEdge(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                 providers::IXtreamApi& xtream, live::ITrackDiscovery& tracks,
                                 live::IEdgeMemory& edges, live::IProviderCapabilities& capabilities,
                                 live::IRemuxSessions& sessions, std::optional<contract::PrepareBody> body,
                                 std::stop_token stop);

  // DELETE "/remux/{session_id}": {"ok":true}, or {"ok":false,"msg":"Session not found"}.
  static host::Reply StopRemux(live::IRemuxSessions& sessions, live::ILineHealth& health,
                               const std::string& session_id);
  // GET "/remux/sessions": the manager's description of every session.
  static host::Reply ListSessions(live::IRemuxSessions& sessions);
  // POST "/remux/{session_id}/pause" {"paused", "position_ms"}: the status reply; 400
  // "playback.pause_state_missing" without a usable "paused".
  static host::Reply PauseRemux(const data::Database& db, live::IRemuxSessions& sessions,
                                const std::string& session_id, std::optional<contract::JsonObject> body,
                                std::stop_token stop);
  // GET "/remux/{session_id}?position_ms=": the status reply, offering a smaller version when the
  // line falls behind; {} for an unknown session.
  static host::Reply SessionStatus(const data::Database& db, live::IRemuxSessions& sessions,
                                   live::ILineHealth& health, host::IClock& clock, const std::string& session_id,
                                   std::optional<std::int64_t> position_ms, std::stop_token stop);
  // GET "/remux/{session_id}/frame?position_ms=": a JPEG of the segment at the position (4 s
  // budget); 404 with an empty body when there is none.
  static host::Reply SessionFrame(live::IRemuxSessions& sessions, media::IFrameGrabber& grabber,
                                  const std::string& session_id, std::optional<std::int64_t> position_ms,
                                  std::stop_token stop);
  // GET "/live/{stream_id:long}/rewind?server_id=": the rewind window of the channel's newest
  // live session under the limits the settings give now.
  static host::Reply LiveRewind(const data::Database& db, live::IRemuxSessions& sessions, std::int64_t stream_id,
                                std::optional<std::int64_t> server_id, std::stop_token stop);
  // GET "/startup-budget": {"seconds":75}, the whole budget of an on-demand opening.
  static host::Reply StartupBudget();
  // GET "/opening/{opening_id}": {"note","waited_ms","finished"}; {} for an unknown, expired or
  // unusable id.
  static host::Reply OpeningNote(media::IOpeningReports& openings, const std::string& opening_id);
  // GET "/line-status?server_id=": {"max_connections","active_connections"} (zeros for a missing
  // or playlist account, asking nothing), else the provider's numbers asked afresh and "ours",
  // the sessions open on the account.
  static host::Reply LineStatus(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                providers::IXtreamApi& xtream, live::IRemuxSessions& sessions,
                                std::int64_t server_id, std::stop_token stop);
  // POST "/picture": turns a qualifying report into one "[player] " line; always 204. A positive
  // "reconnect_attempt" makes a reconnection line; otherwise a stop of 400 ms or more a stop line.
  static host::Reply ReportPicture(std::optional<contract::JsonObject> body);

  // The account's connection limit: the stored positive one, else (for a provider account) the
  // provider's "max_connections", stored when positive; 0 when none is known.
  static std::int32_t ConnectionLimit(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                      providers::IXtreamApi& xtream, const Json& row, std::int64_t server_id,
                                      std::stop_token stop);
  // The provider addresses of an item to try in order: one per extension of
  // CodecLadder::ExtensionOrder (the stored extension first). Never empty.
  static std::vector<std::string> ProviderUrls(security::ISubscriptionSecrets& secrets, live::ITrackDiscovery& tracks,
                                               const Json& row, std::int64_t server_id,
                                               const std::string& content_type, const std::string& kind,
                                               std::int64_t item_id, std::stop_token stop);
  // The stored address of a playlist account's item, as a list of none or one.
  static std::vector<std::string> PlaylistUrl(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                              std::int64_t server_id, std::int64_t item_id, std::stop_token stop);
  // The live rewind window the settings ask for.
  static live::LiveRewindPlan RewindPlan(const Json& settings);
  // {"ok":true,"skipped":true,"prepared":false}.
  static host::Reply Skipped();
  // The status reply: {} for an unknown session, else its eleven members.
  static host::Reply Describe(const live::SessionBuffer& status, const std::optional<live::SmallerVersion>& offer);
  // The smaller version to offer: looked up only on a falling-behind verdict; a failed lookup is
  // logged and offers nothing.
  static std::optional<live::SmallerVersion> SmallerVersionFor(const data::Database& db,
                                                              const live::SessionBuffer& status,
                                                              live::LineVerdict verdict, std::stop_token stop);
  // The rewind reply; every number 0 and no session when not enabled.
  static Json RewindBody(bool enabled, const live::LiveRewindView& view, const live::LiveRewindPlan& plan);

  // The text of a JSON value: none for absent or null, a string's text, else its compact JSON
  // text with the double quotes at both ends removed.
  static std::optional<std::string> Text(const Json* value);
  // A truth value from a JSON body: true/false, a number (0 false), none for anything else.
  static std::optional<bool> Flag(const Json* value);
  // Milliseconds from a JSON body: none for absent or null; otherwise JsonNumbers' reading cut
  // toward zero (0 for what holds no number), clamped to the 64-bit range.
  static std::optional<std::int64_t> Position(const Json* value);
};

}  // namespace morvanta::api::playback
