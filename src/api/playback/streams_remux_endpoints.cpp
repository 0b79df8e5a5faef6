/*
 * Starts, steers and reports on the sessions that turn a provider's stream into local HLS, and
 * answers related questions about the account's connections, an opening's progress and the rewind
 * window. StartRemux resolves the account and item into candidate addresses, adds the connection
 * limit and the viewer's settings, and passes them to the session service; the id it returns is
 * the key for status, pause, frame and stop. PrepareEdge finds its addresses the same way but
 * starts no session. No state is kept here: it lives in the services and the database handed in.
 * Loose JSON numbers pass through the small readers, which bound them before they are cast.
 */
#include "api/playback/streams_remux_endpoints.h"

#include <cmath>
#include <limits>

#include "api/playback/account_rows.h"
#include "api/playback/playback_target.h"
#include "contract/json_results.h"
#include "data/config_store.h"
#include "data/json_numbers.h"
#include "data/preferences.h"
#include "host/cancellation.h"
#include "host/log.h"
#include "live/session_buffers.h"
#include "media/codec_ladder.h"
#include "media/picture_report.h"
#include "providers/servers.h"
#include "providers/stream_url.h"
#include "providers/xtream_values.h"

namespace morvanta::api::playback {
namespace {

using contract::JsonResults;
using Json = StreamsRemuxEndpoints::Json;

// Null both when `object` is no object and when the member is missing, so that callers need a
// single test. The pointer leads into `object` and is valid only as long as that lives unchanged.
const Json* Member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// For fields where a missing value and 0 mean the same; Position keeps the two apart.
std::int64_t PositionOr0(const Json* value) { return StreamsRemuxEndpoints::Position(value).value_or(0); }

constexpr std::string_view kRemuxServerMissing = "playback.server_missing";
constexpr std::string_view kRemuxAccountQuery = "SELECT * FROM servers WHERE id=@p0";

// The settings member `name` read as a number (0 when missing or not a number).
double Setting(const Json& settings, const char* name) { return data::JsonNumbers::Read(Member(settings, name)); }

// A double cut toward zero into 32 bits, the ends of the range for values beyond it.
std::int32_t ToInt32(double value) {
  // NaN has to go first: it fails both comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(value)) return 0;
  value = std::trunc(value);
  // A cast of a value outside the range is undefined, so the ends are handled before it: 2.9 gives
  // 2, -2.9 gives -2 and 3000000000 gives 2147483647.
  if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

// The provider's account information ("user_info" of the empty action), none when the provider
// gave none.
std::optional<Json> AccountInformation(security::ISubscriptionSecrets& secrets, providers::IXtreamApi& xtream,
                                       const Json& row, std::stop_token stop) {
  const providers::XtreamAnswer answer = xtream.Fetch(providers::Servers::Url(row), providers::Servers::User(row),
                                                      providers::Servers::PasswordOf(&row, secrets), "", {}, stop);
  const Json* info = answer.payload ? Member(*answer.payload, "user_info") : nullptr;
  if (!info || !info->is_object()) return std::nullopt;
  // Returned as a copy, because `info` points into the answer, which ends with this call.
  return *info;
}

}  // namespace

std::optional<std::string> StreamsRemuxEndpoints::Text(const Json* value) { return providers::XtreamValues::Text(value); }

// Keeps "not said" apart from false: a number is true unless it is 0, while null, text and
// anything else give none. PauseRemux relies on the difference to refuse a request that names no
// state.
std::optional<bool> StreamsRemuxEndpoints::Flag(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0;
  return std::nullopt;
}

// None is kept for a missing or null value. A value that is present counts as given even when it
// reads as 0, and fractions are cut, so 1500.7 becomes 1500.
std::optional<std::int64_t> StreamsRemuxEndpoints::Position(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  const double number = std::trunc(data::JsonNumbers::Read(value));
  if (std::isnan(number)) return 0;
  // The largest 64-bit integer has no exact double; the literal rounds up to 2^63, which no longer
  // fits. Therefore the test must include equality, or the cast below would be undefined. The
  // lower end, -2^63, is exact.
  if (number >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (number <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(number);
}

host::Reply StreamsRemuxEndpoints::StartupBudget() {
  // Held as a double, so part seconds survive: a budget of 1500 ms would be sent as 1.5.
  const std::chrono::duration<double> budget = media::CodecLadder::kStartupBudget;
  return JsonResults::Node(Json{{"seconds", budget.count()}});
}

host::Reply StreamsRemuxEndpoints::OpeningNote(media::IOpeningReports& openings, const std::string& opening_id) {
  const auto report = openings.Read(opening_id);
  // An unknown opening is an empty object and not an error, so a client may ask before StartRemux
  // has begun the report.
  if (!report) return JsonResults::Node(Json::object());
  return JsonResults::Node(
      Json{{"note", report->note}, {"waited_ms", report->waited_ms}, {"finished", report->finished}});
}

host::Reply StreamsRemuxEndpoints::LineStatus(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                              providers::IXtreamApi& xtream, live::IRemuxSessions& sessions,
                                              std::int64_t server_id, std::stop_token stop) {
  const auto row = db.QuerySingle(kRemuxAccountQuery, {server_id}, stop);
  // An unknown account and a playlist account get the same zeros, without "ours", and the provider
  // is not asked.
  if (!row || AccountRows::IsPlaylist(*row))
    return JsonResults::Node(Json{{"max_connections", 0}, {"active_connections", 0}});
  // When the provider gives no information both of its figures are 0, but "ours" is still right
  // because it comes from the local sessions.
  const auto info = AccountInformation(secrets, xtream, *row, stop);
  const double max_connections = info ? data::JsonNumbers::Read(Member(*info, "max_connections")) : 0;
  const double active = info ? data::JsonNumbers::Read(Member(*info, "active_cons")) : 0;
  return JsonResults::Node(Json{{"max_connections", max_connections},
                                {"active_connections", active},
                                {"ours", static_cast<std::int32_t>(sessions.ActiveFor(server_id))}});
}

host::Reply StreamsRemuxEndpoints::ReportPicture(std::optional<contract::JsonObject> body) {
  // Each path of this method ends in 204, even for a missing body, so a report never shows the
  // player an error.
  if (!body) return host::Reply::Status(204);
  const contract::JsonObject& report = *body;
  const auto attempt = Position(report.Find("reconnect_attempt"));
  // A reconnect attempt above 0 takes precedence: only the reconnect line is logged and the fields
  // of a stopped picture are not read.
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
  // Short hitches stay out of the log: 399 ms is dropped and 400 ms is written. A missing duration
  // counts as 0 and is dropped too.
  if (stopped < 400) return host::Reply::Status(204);
  const std::string session = Text(report.Find("session_id")).value_or("");
  const std::int64_t position = PositionOr0(report.Find("position_ms"));
  const std::int64_t ahead = PositionOr0(report.Find("ahead_ms"));
  const std::int64_t held = PositionOr0(report.Find("held_ms"));
  const std::string reason = Text(report.Find("reason")).value_or("");
  host::LogLine(media::PictureReport::Stopped(session, position, stopped, ahead, held, reason));
  return host::Reply::Status(204);
}

// The live routes have a skipped reply of their own; this one adds "prepared", so that
// PrepareEdge's skipped and finished replies carry the same fields.
host::Reply StreamsRemuxEndpoints::Skipped() {
  return JsonResults::Node(Json{{"ok", true}, {"skipped", true}, {"prepared", false}});
}

std::int32_t StreamsRemuxEndpoints::ConnectionLimit(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                                    providers::IXtreamApi& xtream, const Json& row,
                                                    std::int64_t server_id, std::stop_token stop) {
  const std::int64_t stored = AccountRows::MaxConnections(row);
  // A stored limit spares the provider a request. For a playlist account the stored figure stands
  // even when it is 0, as the provider is not asked about such an account.
  if (stored > 0 || AccountRows::IsPlaylist(row)) return ToInt32(static_cast<double>(stored));
  const auto info = AccountInformation(secrets, xtream, row, stop);
  const std::int32_t limit = info ? ToInt32(data::JsonNumbers::Read(Member(*info, "max_connections"))) : 0;
  // An unknown limit is returned as 0 and not stored, so the next call asks again. A positive one
  // is written to the account, which ends the asking.
  if (limit <= 0) return 0;
  db.Execute("UPDATE servers SET max_connections=@p0 WHERE id=@p1", {limit, server_id}, stop);
  return limit;
}

std::vector<std::string> StreamsRemuxEndpoints::ProviderUrls(security::ISubscriptionSecrets& secrets,
                                                             live::ITrackDiscovery& tracks, const Json& row,
                                                             std::int64_t server_id, const std::string& content_type,
                                                             const std::string& kind, std::int64_t item_id,
                                                             std::stop_token stop) {
  // The lookup uses the content type while the address below uses the kind, and they can differ:
  // PrepareEdge passes "episode" with "series".
  const std::string extension = tracks.ContainerExtension(server_id, content_type, item_id, stop);
  const std::string url = providers::Servers::Url(row), user = providers::Servers::User(row);
  const std::string password = providers::Servers::PasswordOf(&row, secrets);
  std::vector<std::string> candidates;
  // Makes one address per extension, in the ladder's order. That order has to survive, because
  // PrepareEdge works with the first entry alone. An empty extension is passed as none so that it
  // is not taken for a real one.
  for (const auto& each : media::CodecLadder::ExtensionOrder(
           extension.empty() ? std::nullopt : std::optional<std::string>(extension), kind == "live"))
    candidates.push_back(providers::StreamUrl::Build(url, user, password, kind, item_id, each));
  return candidates;
}

std::vector<std::string> StreamsRemuxEndpoints::PlaylistUrl(security::ISubscriptionSecrets& secrets,
                                                            const data::Database& db, std::int64_t server_id,
                                                            std::int64_t item_id, std::stop_token stop) {
  std::string address = data::ConfigStore::StreamUrl(db, secrets, server_id, item_id, stop);
  // An empty list, not a list holding an empty address, is what lets StartRemux answer that there
  // is no stream.
  if (address.empty()) return {};
  return {std::move(address)};
}

// Used both to start a live session and to report on the rewind window, so that the two derive
// their limits from the settings in the same way.
live::LiveRewindPlan StreamsRemuxEndpoints::RewindPlan(const Json& settings) {
  return live::LiveBuffer::Plan(Setting(settings, "live_rewind_minutes"), Setting(settings, "live_rewind_max_bytes"));
}

host::Reply StreamsRemuxEndpoints::StartRemux(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                              live::IRemuxSessions& sessions, live::ITrackDiscovery& tracks,
                                              providers::IXtreamApi& xtream, const host::ListenPort& listening,
                                              media::IOpeningReports& openings, std::int64_t server_id,
                                              const std::string& content_type, std::int64_t stream_id,
                                              StartOptions options, std::stop_token stop) {
  // Begun before the lookups below, which may wait on the provider, so that OpeningNote has a
  // report to read in the meantime.
  if (options.opening_id) openings.Begin(*options.opening_id);
  // The same resolution the parental guard judged this request by.
  const PlaybackTargets::Start target = PlaybackTargets::ResolveStart(db, server_id, content_type, stream_id, stop);
  if (!target.account) return JsonResults::Coded(404, std::string(kRemuxServerMissing));
  // Points into `target`, which therefore has to stay alive and unchanged for the rest of the
  // method.
  const Json* row = &*target.account;
  const std::string& kind = target.kind;
  const bool playlist = target.playlist;
  std::vector<std::string> candidates;
  if (playlist) {
    candidates = PlaylistUrl(secrets, db, server_id, stream_id, stop);
  } else {
    // Only a provider account needs a kind, since its address is built from it. A playlist account
    // looks its address up by the item's id and goes on even with an empty kind.
    if (kind.empty()) return JsonResults::Coded(400, std::string("playback.unsupported_content"));
    candidates = ProviderUrls(secrets, tracks, *row, server_id, content_type, kind, stream_id, stop);
  }
  if (candidates.empty()) return JsonResults::Coded(404, std::string("playback.no_stream_url"));
  // Fetched only once there is something to play, because it can cost a provider request and a
  // database write.
  const std::int32_t limit = ConnectionLimit(secrets, db, xtream, *row, server_id, stop);
  const bool live = kind == "live";
  const Json settings = data::Preferences::Read(db, stop);

  // -1 stands for no subtitle. On a live channel the choice survives only if the setting is on,
  // the index is 0 or more and the codec is a text one; with "live_subtitles" at 0, index 2
  // becomes -1. For other content the index passes through as asked.
  std::int32_t subtitle_index = options.subtitle_index.value_or(-1);
  if (live && !(Setting(settings, "live_subtitles") > 0 && subtitle_index >= 0 &&
                media::CodecLadder::IsTextSubtitle(options.subtitle_codec)))
    subtitle_index = -1;

  live::RemuxRequest request;
  request.candidate_urls = std::move(candidates);
  request.transcode = options.transcode.value_or(false);
  // Filled by position: HEVC, VP9, AV1, 10-bit HEVC. All four are bool, so a swapped pair would
  // still compile. A codec the client does not mention counts as unsupported.
  request.client = media::ClientCodecs{options.client_hevc.value_or(false), options.client_vp9.value_or(false),
                                       options.client_av1.value_or(false), options.client_hevc10.value_or(false)};
  request.offset_ms = options.offset_ms.value_or(0);
  request.audio_index = options.audio_index.value_or(-1);
  request.server_id = server_id;
  request.connection_limit = limit;
  request.subtitle_index = subtitle_index;
  request.live = live;
  request.stream_id = stream_id;
  // Rewind is planned for live sessions only; other content gets the plan that is off.
  request.rewind = live ? RewindPlan(settings) : live::LiveRewindPlan::Off();
  request.opening = options.opening_id;

  const live::RemuxStarted started = sessions.Start(request, stop);
  // A missing session id is the sign of failure; the session's own error is passed on when there
  // is one, otherwise a general key.
  if (!started.session_id)
    return JsonResults::Coded(500, started.error.value_or(std::string("playback.could_not_start")));
  // Looked up only after a successful start, so a failed one does not pay for it. A playlist
  // account reports 0 without a lookup.
  const std::int64_t duration_ms = playlist ? 0 : tracks.DurationMs(*row, kind, stream_id, stop);
  const std::string hls_url = "http://127.0.0.1:" + std::to_string(listening.value) + "/hls/" + *started.session_id +
                              "/" + (started.subtitle_index >= 0 ? "master.m3u8" : "stream.m3u8");
  return JsonResults::Node(Json{{"session_id", *started.session_id},
                                {"hls_url", hls_url},
                                {"duration_ms", duration_ms},
                                {"connection_limit", limit}});
}

host::Reply StreamsRemuxEndpoints::PrepareEdge(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                               providers::IXtreamApi& xtream, live::ITrackDiscovery& tracks,
                                               live::IEdgeMemory& edges, live::IProviderCapabilities& capabilities,
                                               live::IRemuxSessions& sessions,
                                               std::optional<contract::PrepareBody> body, std::stop_token stop) {
  if (!body || !body->server_id || !body->content_id || !body->content_type || body->content_type->empty())
    return JsonResults::Coded(422, std::string("playback.prepare_details_missing"));
  const std::string& content_type = *body->content_type;
  const std::int64_t server_id = *body->server_id;
  // Decided from the body alone, before the sessions or the database are consulted.
  if (content_type != "movie" && content_type != "episode") return Skipped();
  // One open session of the account is enough to skip, whatever its limit, so that preparing does
  // not compete with playback for a connection.
  if (sessions.ActiveFor(server_id) > 0) return Skipped();
  const auto row = db.QuerySingle(kRemuxAccountQuery, {server_id}, stop);
  if (!row) return JsonResults::Coded(404, std::string(kRemuxServerMissing));
  if (Text(Member(*row, "server_type")) == "m3u") return Skipped();
  // Only a known refusal stops the work; a provider whose behaviour has not been learned yet is
  // still tried.
  if (capabilities.Known(server_id, live::Capabilities::kEdgeTokenReuse, stop) == live::Capability::Refused)
    return Skipped();
  // The provider files an episode under "series" in its addresses, although the extension is
  // looked up as "episode".
  const std::string kind = content_type == "episode" ? "series" : "movie";
  const auto candidates = ProviderUrls(secrets, tracks, *row, server_id, content_type, kind, *body->content_id, stop);
  const std::string& first = candidates.front();
  const std::int32_t limit = ConnectionLimit(secrets, db, xtream, *row, server_id, stop);
  // The limit is resolved first because Reachable is told whether the account has exactly one
  // connection. An unknown limit is 0 and therefore does not count as one.
  const std::string address = edges.Reachable(server_id, first, stop, limit == 1);
  // Getting the same address back means that nothing was prepared; only a different one sets
  // "prepared".
  return JsonResults::Node(Json{{"ok", true}, {"skipped", false}, {"prepared", address != first}});
}

host::Reply StreamsRemuxEndpoints::Describe(const live::SessionBuffer& status,
                                            const std::optional<live::SmallerVersion>& offer) {
  // A session that is not found gives an empty object, so a client must look for "ok" before it
  // reads the other fields.
  if (!status.found) return JsonResults::Node(Json::object());
  // "smaller_version" is sent even without an offer, as null, so the reply keeps one shape.
  return JsonResults::Node(Json{{"ok", true},
                                {"session_id", status.session_id},
                                {"paused", status.paused},
                                {"holding", status.holding},
                                {"buffer_ms", status.buffer_ms},
                                {"produced_ms", status.produced_ms},
                                {"position_ms", status.position_ms},
                                {"target_ms", status.target_ms},
                                {"running", status.running},
                                {"age_seconds", status.age_seconds},
                                {"smaller_version", offer ? live::SmallerVersions::Describe(*offer) : Json()}});
}

std::optional<live::SmallerVersion> StreamsRemuxEndpoints::SmallerVersionFor(const data::Database& db,
                                                                             const live::SessionBuffer& status,
                                                                             live::LineVerdict verdict,
                                                                             std::stop_token stop) {
  // Most verdicts end here, so the catalogue is searched only for a line that falls behind and not
  // on every status request.
  if (verdict != live::LineVerdict::FallingBehind) return std::nullopt;
  // The offer is an extra: if the lookup fails, the failure is logged and the status goes out
  // without it. Cancellation is caught first and passed on, as the general handler would otherwise
  // treat it as a failed lookup.
  try {
    return live::SmallerVersions::Find(db, status.server_id, status.stream_id, status.live, stop);
  } catch (const host::OperationCancelled&) {
    throw;
  } catch (const std::exception& e) {
    // Once a stop was requested, an error of another type is most likely its result, so it is
    // passed on and not logged as a failure.
    if (stop.stop_requested()) throw;
    host::LogLine(std::string("[line] no smaller version could be looked up: ") + e.what());
    return std::nullopt;
  }
}

host::Reply StreamsRemuxEndpoints::StopRemux(live::IRemuxSessions& sessions, live::ILineHealth& health,
                                             const std::string& session_id) {
  // Done whether or not the session is still found, so the health record of a session that has
  // already ended is dropped as well.
  health.Forget(session_id);
  if (sessions.Stop(session_id)) return JsonResults::Node(Json{{"ok", true}});
  return JsonResults::Node(Json{{"ok", false}, {"msg", "Session not found"}});
}

host::Reply StreamsRemuxEndpoints::ListSessions(live::IRemuxSessions& sessions) {
  return JsonResults::Node(sessions.Describe());
}

host::Reply StreamsRemuxEndpoints::PauseRemux(const data::Database& db, live::IRemuxSessions& sessions,
                                              const std::string& session_id, std::optional<contract::JsonObject> body,
                                              std::stop_token stop) {
  const auto paused = Flag(body ? body->Find("paused") : nullptr);
  // Past this check `body` is known to be present, since the flag could only have come from it;
  // the reads below rely on that.
  if (!paused) return JsonResults::Coded(400, std::string("playback.pause_state_missing"));
  const Json settings = data::Preferences::Read(db, stop);
  // Worked out from the settings on each call, so a changed buffer length applies from the next
  // pause or resume.
  const std::int64_t target_ms = live::PauseBuffer::TargetMs(Setting(settings, "pause_buffer_minutes"));
  const auto position = Position(body->Find("position_ms"));
  // Whether a position was given is passed separately, so a missing one is not mistaken for the
  // start of the stream. No smaller version is offered because the line is not judged here.
  return Describe(sessions.SetPaused(session_id, *paused, position.has_value(), position.value_or(0), target_ms),
                  std::nullopt);
}

host::Reply StreamsRemuxEndpoints::SessionStatus(const data::Database& db, live::IRemuxSessions& sessions,
                                                 live::ILineHealth& health, host::IClock& clock,
                                                 const std::string& session_id,
                                                 std::optional<std::int64_t> position_ms, std::stop_token stop) {
  // One snapshot serves the health watch, the search for a smaller version and the reply, so all
  // three speak of the same moment. As in PauseRemux, a missing position is marked as such and not
  // merely sent as 0.
  const live::SessionBuffer status = sessions.Status(session_id, position_ms.has_value(), position_ms.value_or(0));
  const live::LineVerdict verdict = health.Watch(status, clock.Now());
  return Describe(status, SmallerVersionFor(db, status, verdict, stop));
}

host::Reply StreamsRemuxEndpoints::SessionFrame(live::IRemuxSessions& sessions, media::IFrameGrabber& grabber,
                                                const std::string& session_id,
                                                std::optional<std::int64_t> position_ms, std::stop_token stop) {
  // A missing or negative position falls back to the start, 0.
  const std::int64_t position = position_ms && *position_ms > 0 ? *position_ms : 0;
  const auto segment = sessions.SegmentAt(session_id, position);
  // No segment at that position and no usable picture from it get the same bare 404.
  if (!segment) return host::Reply::Status(404);
  // The grab is given four seconds and the request's stop token, so that a picture does not hold
  // the request open without limit.
  const auto picture = grabber.Grab(*segment, std::chrono::seconds(4), stop);
  if (!picture || picture->empty()) return host::Reply::Status(404);
  // The string serves as a byte buffer here; it carries its length, so zero bytes inside the JPEG
  // do not cut it short.
  return host::Reply::Text(200, std::string(picture->begin(), picture->end()), "image/jpeg");
}

StreamsRemuxEndpoints::Json StreamsRemuxEndpoints::RewindBody(bool enabled, const live::LiveRewindView& view,
                                                              const live::LiveRewindPlan& plan) {
  // The disabled form has the same fields as the enabled one, so a client reads a single shape.
  if (!enabled)
    return Json{{"enabled", false}, {"window_ms", 0}, {"oldest_ms", 0}, {"limit_ms", 0},
                {"max_bytes", 0},   {"bytes", 0},     {"session_id", nullptr}};
  // "window_ms" and "bytes" tell what the session holds now, "limit_ms" and "max_bytes" what the
  // settings allow. With no session for the channel the id is null.
  return Json{{"enabled", true},
              {"window_ms", view.window_ms},
              {"oldest_ms", view.oldest_ms},
              {"limit_ms", plan.window_ms},
              {"max_bytes", plan.max_bytes},
              {"bytes", view.bytes},
              {"session_id", view.session_id ? Json(*view.session_id) : Json()}};
}

host::Reply StreamsRemuxEndpoints::LiveRewind(const data::Database& db, live::IRemuxSessions& sessions,
                                              std::int64_t stream_id, std::optional<std::int64_t> server_id,
                                              std::stop_token stop) {
  const live::LiveRewindPlan plan = RewindPlan(data::Preferences::Read(db, stop));
  // The sessions are consulted only when rewind is on; a missing account is passed as 0.
  const live::LiveRewindView view =
      plan.enabled ? sessions.Rewind(server_id.value_or(0), stream_id) : live::LiveRewindView::None();
  return JsonResults::Node(RewindBody(plan.enabled, view, plan));
}

}  // namespace morvanta::api::playback
