#include "api/playback/streams_remux_endpoints.h"

#include <cmath>
#include <limits>

#include "api/playback/account_rows.h"
#include "contract/json_results.h"
#include "data/json_numbers.h"
#include "host/log.h"
#include "media/codec_ladder.h"
#include "media/picture_report.h"
#include "providers/servers.h"
#include "providers/xtream_values.h"

namespace morvanta::api::playback {
namespace {

using contract::JsonResults;
using Json = StreamsRemuxEndpoints::Json;

const Json* Member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

std::int64_t PositionOr0(const Json* value) { return StreamsRemuxEndpoints::Position(value).value_or(0); }

}  // namespace

std::optional<std::string> StreamsRemuxEndpoints::Text(const Json* value) { return providers::XtreamValues::Text(value); }

std::optional<bool> StreamsRemuxEndpoints::Flag(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0;
  return std::nullopt;
}

std::optional<std::int64_t> StreamsRemuxEndpoints::Position(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  const double number = std::trunc(data::JsonNumbers::Read(value));
  if (std::isnan(number)) return 0;
  if (number >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (number <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(number);
}

host::Reply StreamsRemuxEndpoints::StartupBudget() {
  const std::chrono::duration<double> budget = media::CodecLadder::kStartupBudget;
  return JsonResults::Node(Json{{"seconds", budget.count()}});
}

host::Reply StreamsRemuxEndpoints::OpeningNote(media::IOpeningReports& openings, const std::string& opening_id) {
  const auto report = openings.Read(opening_id);
  if (!report) return JsonResults::Node(Json::object());
  return JsonResults::Node(
      Json{{"note", report->note}, {"waited_ms", report->waited_ms}, {"finished", report->finished}});
}

host::Reply StreamsRemuxEndpoints::LineStatus(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                              providers::IXtreamApi& xtream, const LiveNeighbours& neighbours,
                                              std::int64_t server_id, std::stop_token stop) {
  const auto row = db.QuerySingle("SELECT * FROM servers WHERE id=@p0", {server_id}, stop);
  if (!row || AccountRows::IsPlaylist(*row))
    return JsonResults::Node(Json{{"max_connections", 0}, {"active_connections", 0}});
  const providers::XtreamAnswer answer =
      xtream.Fetch(providers::Servers::Url(*row), providers::Servers::User(*row),
                   providers::Servers::PasswordOf(&*row, secrets), "", {}, stop);
  const Json* info = answer.payload ? Member(*answer.payload, "user_info") : nullptr;
  if (info && !info->is_object()) info = nullptr;
  const double max_connections = info ? data::JsonNumbers::Read(Member(*info, "max_connections")) : 0;
  const double active = info ? data::JsonNumbers::Read(Member(*info, "active_cons")) : 0;
  return JsonResults::Node(Json{{"max_connections", max_connections},
                                {"active_connections", active},
                                {"ours", neighbours.active_sessions(server_id)}});
}

host::Reply StreamsRemuxEndpoints::ReportPicture(std::optional<contract::JsonObject> body) {
  if (!body) return host::Reply::Status(204);
  const contract::JsonObject& report = *body;
  const auto attempt = Position(report.Find("reconnect_attempt"));
  if (attempt && *attempt > 0) {
    const std::string session = Text(report.Find("session_id")).value_or("");
    const auto attempts = static_cast<std::int32_t>(PositionOr0(report.Find("reconnect_of")));
    const std::int64_t position = PositionOr0(report.Find("position_ms"));
    const std::int64_t still = PositionOr0(report.Find("still_for_ms"));
    host::LogLine(media::PictureReport::Reconnecting(session, static_cast<std::int32_t>(*attempt), attempts,
                                                     position, still));
    return host::Reply::Status(204);
  }
  const std::int64_t stopped = PositionOr0(report.Find("stopped_for_ms"));
  if (stopped < 400) return host::Reply::Status(204);
  const std::string session = Text(report.Find("session_id")).value_or("");
  const std::int64_t position = PositionOr0(report.Find("position_ms"));
  const std::int64_t ahead = PositionOr0(report.Find("ahead_ms"));
  const std::int64_t held = PositionOr0(report.Find("held_ms"));
  const std::string reason = Text(report.Find("reason")).value_or("");
  host::LogLine(media::PictureReport::Stopped(session, position, stopped, ahead, held, reason));
  return host::Reply::Status(204);
}

}  // namespace morvanta::api::playback
