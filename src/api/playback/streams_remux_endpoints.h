#pragma once
// The playback-session routes under "/api/streams" and their shared readers: line status and
// the player's picture reports.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "api/playback/streams_live_endpoints.h"
#include "contract/json_object.h"
#include "data/database.h"
#include "host/http_message.h"
#include "media/opening_reports.h"
#include "providers/xtream_api.h"
#include "security/subscription_secrets.h"

namespace morvanta::api::playback {

class StreamsRemuxEndpoints {
 public:
  using Json = nlohmann::ordered_json;

  // GET "/startup-budget": {"seconds":75}, the whole budget of an on-demand opening.
  static host::Reply StartupBudget();
  // GET "/opening/{opening_id}": {"note","waited_ms","finished"}; {} for an unknown, expired or
  // unusable id.
  static host::Reply OpeningNote(media::IOpeningReports& openings, const std::string& opening_id);

  // GET "/line-status?server_id=": {"max_connections","active_connections"} (zeros for a missing
  // or playlist account, asking nothing), else the provider's numbers asked afresh and "ours",
  // the sessions open on the account.
  static host::Reply LineStatus(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                providers::IXtreamApi& xtream, const LiveNeighbours& neighbours,
                                std::int64_t server_id, std::stop_token stop);

  // POST "/picture": turns a qualifying report into one "[player] " line; always 204. A positive
  // "reconnect_attempt" makes a reconnection line; otherwise a stop of 400 ms or more a stop line.
  static host::Reply ReportPicture(std::optional<contract::JsonObject> body);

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
