#pragma once
// "/api/downloads" and "/api/offline": the download queue in the front end's hands (queue,
// list, pause, resume, remove, whether downloads wait for the provider's line) and the finished
// files: served with the token or behind a signed offline link, their tracks, and played either
// directly or through a playback session.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "contract/json_object.h"
#include "data/database.h"
#include "host/app_paths.h"
#include "host/http_message.h"
#include "library/downloads.h"
#include "live/provider_line.h"
#include "live/remux_sessions.h"
#include "live/stream_token_signer.h"
#include "media/media_info.h"
#include "media/media_inspector.h"

namespace morvanta::api::library {

class DownloadEndpoints {
 public:
  using Json = contract::Json;

  // The query flags of the play route, in the route's order.
  struct PlayOptions {
    std::optional<std::int64_t> offset_ms;
    std::optional<std::int32_t> audio_index;
    std::optional<std::int32_t> subtitle_index;
    std::optional<bool> client_hevc, client_hevc10, client_vp9, client_av1;
  };

  // POST /api/downloads: checks the body in order (something named, a supported kind, the
  // profile, the parental rules, the account, the catalogue item), queues the item, pumps the
  // queue and answers the row as it stood before the pump.
  static host::Reply StartDownload(const data::Database& db, morvanta::library::IDownloads& downloads,
                                   std::optional<contract::JsonObject> body, std::stop_token stop);
  static host::Reply ListDownloads(morvanta::library::IDownloads& downloads, std::int64_t profile_id,
                                   std::stop_token stop);
  // {"ok": true} and a pump when a row was removed; {} when no row has the id.
  static host::Reply DeleteDownload(morvanta::library::IDownloads& downloads, std::int64_t id, std::stop_token stop);
  static host::Reply PauseDownload(morvanta::library::IDownloads& downloads, std::int64_t id, std::stop_token stop);
  static host::Reply ResumeDownload(morvanta::library::IDownloads& downloads, std::int64_t id, std::stop_token stop);
  // {"held": true} while someone holds the provider line and a download waits or runs.
  static host::Reply DescribeState(live::IProviderLine& line, const data::Database& db, std::stop_token stop);

  // The finished file with byte ranges and conditionals. `offline`: the request came by the
  // offline link, whose signature ("e", "t") is checked before the row is read.
  static host::Reply GetDownloadedFile(morvanta::library::IDownloads& downloads, const data::Database& db,
                                       live::IStreamTokenSigner& signer, const host::Request& request, bool offline,
                                       std::int64_t id, std::optional<std::int64_t> e, std::optional<std::string> t,
                                       std::stop_token stop);
  // The audio and subtitle tracks of the stored file (empty lists when it cannot be inspected).
  static host::Reply DownloadTracks(morvanta::library::IDownloads& downloads, media::IMediaInspector& inspector,
                                    std::int64_t id, std::stop_token stop);
  // A fresh offline link when the player can take the file as it is, else a playback session.
  static host::Reply PlayDownload(const data::Database& db, live::IStreamTokenSigner& signer,
                                  morvanta::library::IDownloads& downloads, media::IMediaInspector& inspector,
                                  live::IRemuxSessions& sessions, const host::ListenPort& listening, std::int64_t id,
                                  const PlayOptions& options, std::stop_token stop);

  // The title the item is downloaded under; none when the catalogue does not hold it.
  static std::optional<std::string> Title(const data::Database& db, std::int64_t server_id,
                                          const std::string& content_type, std::int64_t content_id,
                                          std::stop_token stop);
  // "offline:" and the id: the value an offline link signs.
  static std::string OfflinePayload(std::int64_t id);
  // The first sound track's codec (with its profile), "" without sound.
  static std::string FirstSound(const media::MediaInfo& info);
  // The refusal key of a download that is not finished: its message, else
  // "download.still_downloading".
  static std::string NotReadyReason(const Json& row);
};

}  // namespace morvanta::api::library
