/*
 * Turns recording requests into calls on the recording manager and its answers into replies.
 * StartRecording goes through its checks from cheap to costly, gathers candidate addresses and a
 * length, and hands over one request. PlayRecording takes a stored row, checks the parental rules
 * and the file, and opens a playback session on it. The remaining handlers pass the id through and
 * wrap the result.
 */
#include "api/library/recording_endpoints.h"

#include <filesystem>
#include <system_error>

#include "api/library/library_rows.h"
#include "contract/json_results.h"
#include "library/catalogue_recordings.h"
#include "library/recording_records.h"
#include "library/recording_rules.h"

namespace morvanta::api::library {
namespace {

using contract::JsonResults;
using Json = RecordingEndpoints::Json;
using morvanta::library::IRecordings;
using morvanta::library::RecordingErrors;
using Building = morvanta::library::CatalogueRecordings;

// An unknown id is told in the body with "ok" false, not as a coded refusal like the one
// PlayRecording gives.
host::Reply Outcome(bool done) {
  return JsonResults::Node(done ? Json{{"ok", true}} : Json{{"ok", false}, {"msg", "recording.not_found"}});
}

}  // namespace

// The comparison is by exact text, so a refusal reworded in the manager would fall through to 500.
// An absent error equals none of the constants and also gives 500.
int RecordingEndpoints::StatusOf(const std::optional<std::string>& error) {
  if (error == RecordingErrors::kAlreadyRecording || error == RecordingErrors::kLineWatched) return 409;
  if (error == RecordingErrors::kFolderFull) return 507;
  return 500;
}

host::Reply RecordingEndpoints::ListRecordings(IRecordings& recordings, std::stop_token stop) {
  return JsonResults::Node(recordings.List(stop));
}

host::Reply RecordingEndpoints::DescribeLimits(IRecordings& recordings, std::stop_token stop) {
  return JsonResults::Node(recordings.DescribeLimits(stop));
}

host::Reply RecordingEndpoints::StartRecording(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                               IRecordings& recordings, live::ITrackDiscovery& tracks,
                                               std::int64_t server_id, const std::string& content_type,
                                               std::int64_t content_id, const std::optional<std::string>& kind,
                                               std::stop_token stop) {
  if (content_type != "live" && content_type != "movie" && content_type != "episode")
    return JsonResults::Coded(400, "playback.unsupported_content");
  // Only the exact word "timeshift" selects the time-shift capture; an absent or unknown kind
  // becomes an ordinary recording.
  const std::string capture = kind == "timeshift" ? "timeshift" : "recording";
  if (capture == "timeshift" && content_type != "live")
    return JsonResults::Coded(400, "Only a live channel can be paused.");
  // The account is read before the title, so an unknown account and an unknown item each get their
  // own 404 message.
  const auto server = db.QuerySingle("SELECT * FROM servers WHERE id=@p0", {server_id}, stop);
  if (!server) return JsonResults::Coded(404, std::string(RecordingErrors::kServerMissing));
  auto title = Building::Title(db, server_id, content_type, content_id, stop);
  if (!title) return JsonResults::Coded(404, std::string(RecordingErrors::kItemNotFound));

  const bool playlist = LibraryRows::Text(*server, "server_type") == "m3u";
  // Episodes are addressed as "series", while live and movie keep their names. An episode
  // therefore reaches ProviderUrls with content_type "episode" and stream_kind "series", and the
  // duration lookup uses "series" too.
  const std::string stream_kind = content_type == "episode" ? "series" : content_type;
  morvanta::library::RecordingRequest request;
  // Accounts of type "m3u" take their address from PlaylistUrl; all others have candidates built
  // from the account row.
  request.candidate_urls =
      playlist ? Building::PlaylistUrl(secrets, db, server_id, content_id, stop)
               : Building::ProviderUrls(secrets, tracks, *server, server_id, content_type, stream_kind, content_id, stop);
  if (request.candidate_urls.empty()) return JsonResults::Coded(404, std::string(RecordingErrors::kNoStreamUrl));
  request.server_id = server_id;
  request.content_type = content_type;
  request.content_id = content_id;
  request.title = std::move(*title);
  request.kind = capture;
  // The length is 0 for live channels and for everything on a playlist account; only films and
  // episodes on other accounts ask the track discovery for it.
  request.duration_ms =
      playlist || content_type == "live" ? 0 : tracks.DurationMs(*server, stream_kind, content_id, stop);

  auto started = recordings.Start(request, stop);
  // A row means the recording started, and it is the reply. Without one, the error text picks the
  // status, and an absent error becomes kNotStarted with status 500.
  if (started.row) return JsonResults::Node(*started.row);
  return JsonResults::Coded(StatusOf(started.error), started.error.value_or(std::string(RecordingErrors::kNotStarted)));
}

host::Reply RecordingEndpoints::GetRecording(IRecordings& recordings, std::int64_t id, std::stop_token stop) {
  return JsonResults::Node(recordings.Get(id, stop).value_or(Json::object()));
}

host::Reply RecordingEndpoints::StopRecording(IRecordings& recordings, std::int64_t id, std::stop_token stop) {
  return Outcome(recordings.Stop(id, stop));
}

host::Reply RecordingEndpoints::DeleteRecording(IRecordings& recordings, std::int64_t id, std::stop_token stop) {
  return Outcome(recordings.Delete(id, stop));
}

host::Reply RecordingEndpoints::PlayRecording(const data::Database& db, IRecordings& recordings,
                                              live::IRemuxSessions& sessions, const host::ListenPort& listening,
                                              std::int64_t id, std::optional<std::int64_t> offset_ms,
                                              const media::ClientCodecs& client, std::stop_token stop) {
  const auto recording = recordings.Get(id, stop);
  if (!recording) return JsonResults::Coded(404, "recording.not_found");
  // Judged before the disk is looked at, so a locked profile gets 403 whether or not the file
  // still exists.
  if (LibraryRows::RefusedByProfile(db, *recording, stop)) return JsonResults::Coded(403, "parental.locked");
  const std::string path = LibraryRows::Text(*recording, "file_path");
  std::error_code error;
  // The overload with an error code does not throw: a path that cannot be examined counts as not
  // being a regular file and ends in the same 404.
  if (path.empty() || !std::filesystem::is_regular_file(path, error))
    return JsonResults::Coded(404, "The recorded file is no longer on disk.");

  // A row without a readable duration gives 0 here, and that 0 goes both to the offset rule and
  // into the reply.
  const std::int64_t length = LibraryRows::Id(LibraryRows::Member(*recording, "duration_ms"));
  live::RemuxRequest request;
  // The session gets the local file path in the place where a stream address would go, as its
  // single candidate.
  request.candidate_urls = {path};
  request.client = client;
  // An absent offset starts at 0. The reply returns this adjusted value, not the requested one, so
  // the player knows where the stream really begins.
  request.offset_ms = morvanta::library::RecordingRules::PlaybackOffsetMs(offset_ms.value_or(0), length);
  const auto started = sessions.Start(request, stop);
  if (!started.session_id) return JsonResults::Coded(500, started.error.value_or("playback.could_not_start"));
  return JsonResults::Node(Json{{"session_id", *started.session_id},
                                {"hls_url", LibraryRows::SessionAddress(listening.value, *started.session_id,
                                                                        "stream.m3u8")},
                                {"duration_ms", length},
                                {"offset_ms", request.offset_ms}});
}

}  // namespace morvanta::api::library
