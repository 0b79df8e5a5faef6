/*
 * Turns requests about downloads into calls on IDownloads, which holds the rows and does the work,
 * and turns its answers into JSON or coded refusals. Serving and playing a file take the same
 * path: fetch the row, ask RefusalToServe, then ExistingFile, so both refuse a row with the same
 * codes. Playing ends either in a signed link to the file itself or in a remux session. The link
 * is built by PlayDownload and checked by GetDownloadedFile, which must agree on the text that
 * OfflinePayload makes.
 */
#include "api/library/download_endpoints.h"

#include <filesystem>
#include <system_error>

#include "api/library/library_rows.h"
#include "contract/json_results.h"
#include "host/file_reply.h"
#include "library/download_rules.h"
#include "media/direct_play.h"
#include "media/media_inspection.h"
#include "parental/parental_check.h"
#include "providers/xtream_values.h"

namespace morvanta::api::library {
namespace {

using contract::JsonResults;
using Json = DownloadEndpoints::Json;
using morvanta::library::IDownloads;

Json Ok() { return Json{{"ok", true}}; }

// The row's "file_path" when a regular file stands there; none otherwise.
std::optional<std::string> ExistingFile(const Json& row) {
  std::string path = LibraryRows::Text(row, "file_path");
  if (path.empty()) return std::nullopt;
  // With an error_code the test does not throw: a path that cannot be examined counts as no file,
  // just like a directory.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  return path;
}

// The refusal of a row that may not be served or played: parental, unfinished, no file.
std::optional<host::Reply> RefusalToServe(const data::Database& db, const Json& row, std::stop_token stop) {
  // The parental test comes before the state, so a locked row answers 403 even while unfinished
  // and its message is not given out.
  if (LibraryRows::RefusedByProfile(db, row, stop)) return JsonResults::Coded(403, "parental.locked");
  if (LibraryRows::Text(row, "state") != "completed")
    return JsonResults::Coded(409, DownloadEndpoints::NotReadyReason(row));
  return std::nullopt;
}

}  // namespace

// The text that is signed for a link and rebuilt to verify it, "offline:42" for id 42. As the id
// is part of it, a token made for 42 is checked against another text when 43 is asked for.
// Changing the format invalidates links already handed out.
std::string DownloadEndpoints::OfflinePayload(std::int64_t id) { return "offline:" + std::to_string(id); }

// The first audio codec in the inspector's order, or "" for a file without sound.
std::string DownloadEndpoints::FirstSound(const media::MediaInfo& info) {
  const auto sounds = info.AudioCodecs();
  return sounds.empty() ? std::string() : sounds.front();
}

// A message on the row is passed on unchanged as the reason; an empty one or one of blanks alone
// falls back to the general code.
std::string DownloadEndpoints::NotReadyReason(const Json& row) {
  std::string message = LibraryRows::Text(row, "message");
  if (message.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return "download.still_downloading";
  return message;
}

// None means the catalogue has no such row. A row whose title is empty still returns a value, so
// the item is not reported as missing. Any type but "movie" is looked up as an episode, which is
// why the caller checks the type first.
std::optional<std::string> DownloadEndpoints::Title(const data::Database& db, std::int64_t server_id,
                                                    const std::string& content_type, std::int64_t content_id,
                                                    std::stop_token stop) {
  const bool film = content_type == "movie";
  const auto row = db.QuerySingle(film ? "SELECT name FROM movies WHERE stream_id=@p0 AND server_id=@p1"
                                       : "SELECT title FROM episodes WHERE ep_id=@p0 AND server_id=@p1",
                                  {content_id, server_id}, stop);
  if (!row) return std::nullopt;
  return LibraryRows::Text(*row, film ? "name" : "title");
}

// The checks run in a fixed order and the first that fails decides the code: body, content type,
// profile, parental rule, account, catalogue item. Nothing is requested from IDownloads until all
// have passed.
host::Reply DownloadEndpoints::StartDownload(const data::Database& db, IDownloads& downloads,
                                             std::optional<contract::JsonObject> body, std::stop_token stop) {
  if (!body || !body->node.is_object() || body->node.empty()) return JsonResults::Coded(400, "download.nothing_named");
  const auto content_type = providers::XtreamValues::Text(body->Find("content_type"));
  // An absent type compares unequal to both names and is refused here too, which the later uses of
  // *content_type rely on.
  if (content_type != "movie" && content_type != "episode")
    return JsonResults::Coded(400, "download.unsupported_content");
  const std::int64_t profile_id = LibraryRows::Id(body->Find("profile_id"));
  const std::int64_t server_id = LibraryRows::Id(body->Find("server_id"));
  const std::int64_t content_id = LibraryRows::Id(body->Find("content_id"));

  if (!db.QuerySingle("SELECT id FROM profiles WHERE id=@p0", {profile_id}, stop))
    return JsonResults::Coded(404, "download.profile_missing");
  // Every target is judged, whatever its ids: an id of 0 or below names no catalogue row and is
  // allowed by the rules themselves.
  if (parental::ParentalCheck::Refuses(db, {*content_type, content_id, server_id}, stop))
    return JsonResults::Coded(403, "parental.locked");
  if (!db.QuerySingle("SELECT id FROM servers WHERE id=@p0", {server_id}, stop))
    return JsonResults::Coded(404, "download.server_missing");
  auto title = Title(db, server_id, *content_type, content_id, stop);
  if (!title) return JsonResults::Coded(404, "download.item_missing");

  // The row is taken before Pump runs, so the reply shows the download as it stood when requested,
  // not any change that Pump brings about.
  Json row = downloads.Request({profile_id, server_id, *content_type, content_id, std::move(*title)}, stop);
  downloads.Pump(stop);
  return JsonResults::Node(row);
}

host::Reply DownloadEndpoints::ListDownloads(IDownloads& downloads, std::int64_t profile_id, std::stop_token stop) {
  return JsonResults::Node(downloads.List(profile_id, stop));
}

host::Reply DownloadEndpoints::DeleteDownload(IDownloads& downloads, std::int64_t id, std::stop_token stop) {
  // An id that Forget does not accept answers {} with status 200, unlike pause and resume, which
  // answer 409. Pump is called just after a successful Forget.
  if (!downloads.Forget(id, stop)) return JsonResults::Node(Json::object());
  downloads.Pump(stop);
  return JsonResults::Node(Ok());
}

host::Reply DownloadEndpoints::PauseDownload(IDownloads& downloads, std::int64_t id, std::stop_token stop) {
  if (!downloads.Pause(id, stop)) return JsonResults::Coded(409, "download.not_pausable");
  return JsonResults::Node(Ok());
}

host::Reply DownloadEndpoints::ResumeDownload(IDownloads& downloads, std::int64_t id, std::stop_token stop) {
  if (!downloads.Resume(id, stop)) return JsonResults::Coded(409, "download.not_resumable");
  return JsonResults::Node(Ok());
}

// "held" needs both a provider line in use and a download waiting or running. A paused download
// does not count, and with the line free the table is not read at all.
host::Reply DownloadEndpoints::DescribeState(live::IProviderLine& line, const data::Database& db,
                                             std::stop_token stop) {
  bool held = false;
  if (line.InUse()) {
    held = db.QuerySingle("SELECT id FROM downloads WHERE state IN (@p0, @p1) LIMIT 1", {"waiting", "running"}, stop)
               .has_value();
  }
  return JsonResults::Node(Json{{"held", held}});
}

host::Reply DownloadEndpoints::GetDownloadedFile(IDownloads& downloads, const data::Database& db,
                                                 live::IStreamTokenSigner& signer, const host::Request& request,
                                                 bool offline, std::int64_t id, std::optional<std::int64_t> e,
                                                 std::optional<std::string> t, std::stop_token stop) {
  // The signature is checked before the row is fetched, so a bad or expired link gets 403 whether
  // or not the download exists. A missing expiry is verified as 0. Requests that are not offline
  // skip this step but still pass the checks below.
  if (offline && !signer.Verify(OfflinePayload(id), e.value_or(0), t)) {
    return JsonResults::Coded(403, "download.link_expired");
  }
  const auto row = downloads.Get(id, stop);
  if (!row) return JsonResults::Coded(404, "download.unknown");
  if (auto refusal = RefusalToServe(db, *row, stop)) return std::move(*refusal);
  const auto path = ExistingFile(*row);
  if (!path) return JsonResults::Coded(404, "download.file_missing");
  auto reply = host::FileReply(request, *path, std::string(morvanta::library::DownloadRules::ContentTypeFor(*path)));
  // The reply can still come back empty after the test above, for instance if the file vanishes in
  // between; the client sees the same code in both cases.
  if (!reply) return JsonResults::Coded(404, "download.file_missing");
  return std::move(*reply);
}

host::Reply DownloadEndpoints::DownloadTracks(IDownloads& downloads, media::IMediaInspector& inspector,
                                              std::int64_t id, std::stop_token stop) {
  const auto row = downloads.Get(id, stop);
  if (!row) return JsonResults::Coded(404, "download.unknown");
  const auto path = ExistingFile(*row);
  if (!path) return JsonResults::Coded(404, "download.file_missing");
  const auto info = inspector.Inspect(*path, media::MediaInspection::LocalFile(), stop);
  // A file that cannot be inspected is answered with two empty lists rather than an error.
  if (!info) return JsonResults::Node(Json{{"audio_tracks", Json::array()}, {"subtitle_tracks", Json::array()}});
  return JsonResults::Node(info->Tracks());
}

host::Reply DownloadEndpoints::PlayDownload(const data::Database& db, live::IStreamTokenSigner& signer,
                                            IDownloads& downloads, media::IMediaInspector& inspector,
                                            live::IRemuxSessions& sessions, const host::ListenPort& listening,
                                            std::int64_t id, const PlayOptions& options, std::stop_token stop) {
  const auto row = downloads.Get(id, stop);
  if (!row) return JsonResults::Coded(404, "download.unknown");
  if (auto refusal = RefusalToServe(db, *row, stop)) return std::move(*refusal);
  const auto path = ExistingFile(*row);
  if (!path) return JsonResults::Coded(404, "download.file_missing");

  const media::ClientCodecs client{options.client_hevc.value_or(false), options.client_vp9.value_or(false),
                                   options.client_av1.value_or(false), options.client_hevc10.value_or(false)};
  // Index 0 is a real choice of the first track, while absent and negative mean no choice:
  // audio_index 0 sets this, -1 does not. It is handed to the direct-play decision because the
  // direct link delivers the file as it is, with no track picked out.
  const bool forced = (options.audio_index && *options.audio_index >= 0) ||
                      (options.subtitle_index && *options.subtitle_index >= 0);
  const auto info = inspector.Inspect(*path, media::MediaInspection::LocalFile(), stop);
  // Without inspection results the codecs are unknown, so direct play is ruled out and the session
  // below is tried instead.
  if (info && media::DirectPlay::Possible(*path, info->VideoCodec(), FirstSound(*info), client, forced)) {
    const auto signed_link = signer.Sign(OfflinePayload(id));
    const std::string link = live::ProxyAddress::Of(listening.value) + "/api/offline/" + std::to_string(id) +
                             "?e=" + std::to_string(signed_link.expiry) + "&t=" + signed_link.token;
    // There is no session to name, so session_id is null. The start offset is not applied either,
    // since the link leads to the whole file.
    return JsonResults::Node(
        Json{{"hls_url", link}, {"session_id", nullptr}, {"duration_ms", info->duration_ms}, {"direct", true}});
  }

  // The local path is the sole candidate. Here -1 stands for "no track chosen", in line with the
  // test for `forced` above.
  live::RemuxRequest request;
  request.candidate_urls = {*path};
  request.client = client;
  request.offset_ms = options.offset_ms.value_or(0);
  request.audio_index = options.audio_index.value_or(-1);
  request.subtitle_index = options.subtitle_index.value_or(-1);
  const auto started = sessions.Start(request, stop);
  if (!started.session_id) return JsonResults::Coded(500, started.error.value_or("playback.could_not_start"));
  // Goes by the subtitle index the session reports, not the one requested: 0 or above gives
  // "master.m3u8", -1 gives "stream.m3u8".
  const char* playlist = started.subtitle_index >= 0 ? "master.m3u8" : "stream.m3u8";
  // The duration comes from the download's row, because this branch is also reached when the
  // inspection gave nothing.
  return JsonResults::Node(Json{{"session_id", *started.session_id},
                                {"hls_url", LibraryRows::SessionAddress(listening.value, *started.session_id, playlist)},
                                {"duration_ms", LibraryRows::Id(LibraryRows::Member(*row, "duration_ms"))},
                                {"offset_ms", request.offset_ms}});
}

}  // namespace morvanta::api::library
