#pragma once
// The "/api/epg" group: what a guide key or a provider channel shows now, next and before; what
// every channel of an account shows now; the guide grid and the guide coverage of an account;
// and the import of guide files, the guide address of an account and the short-guide refresh.
//
// A provider channel's programmes live under one of two keys: its provider guide id
// (`channels.epg_channel_id`, the imported XMLTV file's key) or its synthetic key
// "xtream:<server>:<stream>" (the short guide's). A reply never mixes the two for one channel.
// Each request reads the clock once; that one instant serves every statement and figure.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "contract/catalogue_records.h"
#include "contract/json_record.h"
#include "data/database.h"
#include "host/background_tasks.h"
#include "host/clock.h"
#include "host/http_message.h"
#include "providers/epg_importer.h"
#include "providers/xtream_api.h"
#include "providers/xtream_epg.h"
#include "security/subscription_secrets.h"

namespace morvanta::api::catalogue {

class EpgEndpoints {
 public:
  // ---- reading -------------------------------------------------------------------------------
  // GET /api/epg/now/{channelId}: the programme of that key on air now (the latest-starting one
  // when several overlap), or {}.
  static host::Reply NowPlaying(const data::Database& db, host::IClock& clock, std::string channel_id,
                                std::stop_token stop);
  // GET /api/epg/schedule/{channelId}: programmes starting in [now, now + hours) (12 when absent,
  // zero and negative kept, giving []), by start.
  static host::Reply Schedule(const data::Database& db, host::IClock& clock, std::string channel_id,
                              std::optional<std::int32_t> hours, std::stop_token stop);
  // GET /api/epg/archive/{channelId}: programmes that ended by now and began within the last
  // hours (48 unless above 0), latest first.
  static host::Reply Archive(const data::Database& db, host::IClock& clock, std::string channel_id,
                             std::optional<std::int32_t> hours, std::stop_token stop);
  // GET /api/epg/now-playing: one row per channel of the account with something on air under its
  // chosen key (the provider key when it has a programme on air, else the synthetic key), with
  // "progress_percent"; by number and name; limit 500 unless above 0, no maximum.
  static host::Reply NowPlayingForServer(const data::Database& db, host::IClock& clock, std::int64_t server_id,
                                         std::optional<std::string> category_id, std::optional<std::int32_t> limit,
                                         std::stop_token stop);
  // GET /api/epg/channel/{streamId:long}/schedule: programmes running at or after now and
  // starting within hours (12 unless above 0, at most 48), each with "progress_percent".
  static host::Reply ChannelSchedule(const data::Database& db, host::IClock& clock, std::int64_t stream_id,
                                     std::int64_t server_id, std::optional<std::int32_t> hours, std::stop_token stop);
  // GET /api/epg/channel/{streamId:long}/archive: programmes that ended within the last hours
  // (48 unless above 0), latest first.
  static host::Reply ChannelArchive(const data::Database& db, host::IClock& clock, std::int64_t stream_id,
                                    std::int64_t server_id, std::optional<std::int32_t> hours, std::stop_token stop);

  // A reader of one guide key's programmes.
  using KeyReader = std::function<contract::Json(const std::string& key)>;
  // The programmes of a provider channel: [] without a channels row; the provider key's when it
  // is set and gives any row; else the synthetic key's.
  static contract::Json ChannelGuide(const data::Database& db, std::int64_t stream_id, std::int64_t server_id,
                                     const KeyReader& reader, std::stop_token stop);

  // ---- grid and coverage ---------------------------------------------------------------------
  // GET /api/epg/guide: a window (start, or now floored to the half hour; 1 to 12 hours, 3 by
  // default) and a page of the profile's channels (at most 100, 40 by default), each with its
  // programmes placed in the window.
  static host::Reply Guide(const data::Database& db, host::IClock& clock, std::int64_t server_id,
                           std::optional<std::string> category_id, std::optional<std::int64_t> profile_id,
                           std::optional<std::int64_t> start, std::optional<std::int32_t> hours,
                           std::optional<std::int32_t> limit, std::optional<std::int32_t> offset,
                           std::optional<bool> favourites_only, std::optional<bool> safe_mode, std::stop_token stop);
  // GET /api/epg/coverage: channels, channels with a guide id, programmes under either key, the
  // last programme end, and whether a guide address is stored.
  static host::Reply Coverage(const data::Database& db, std::int64_t server_id, std::stop_token stop);

  // ---- import and sources --------------------------------------------------------------------
  // POST /api/epg/import: starts the job "epg" importing the trimmed address; answers at once.
  // 422 "guide.address_required".
  static host::Reply ImportEpg(providers::EpgImporter& importer, host::IBackgroundTasks& tasks,
                               std::optional<contract::EpgImportBody> body);
  // PUT /api/epg/source: stores the account's guide address (sealed when it holds "password=").
  // 422 "guide.address_required" (checked first), 404 "playback.server_missing".
  static host::Reply SetSource(security::ISubscriptionSecrets& secrets, const data::Database& db,
                               std::int64_t server_id, std::optional<contract::EpgImportBody> body,
                               std::stop_token stop);
  // POST /api/epg/auto-import: starts the job "epg-auto-<id>" importing the account's guide
  // unless programmes under its provider guide ids exist (and `force` is not true).
  // 404 "playback.server_missing".
  static host::Reply AutoImport(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                providers::IXtreamApi& xtream, providers::EpgImporter& importer,
                                host::IBackgroundTasks& tasks, std::int64_t server_id, std::optional<bool> force,
                                std::stop_token stop);
  // POST /api/epg/refresh: the short guide of up to 20 channels, inside the request.
  // 422 "guide.refresh_target_required", 404 "playback.server_missing".
  static host::Reply RefreshFromProvider(const data::Database& db, providers::IXtreamEpg& provider,
                                         std::optional<contract::EpgRefreshBody> body, std::stop_token stop);

  // "epg_url_<server id>": the config key of an account's guide address.
  static std::string EpgUrlKey(std::int64_t server_id);

  // The account's guide address and where it came from: "stored" (opened), "provider" (the
  // address the account description announces, stored from now on), "convention" (the
  // account's address + "/xmltv.php?username=…&password=…", never stored) or "none".
  static std::pair<std::optional<std::string>, std::string> ResolveSource(security::ISubscriptionSecrets& secrets,
                                                                          const data::Database& db,
                                                                          providers::IXtreamApi& xtream,
                                                                          const contract::Json& server,
                                                                          std::int64_t server_id, std::stop_token stop);

  // {"status": status} and, when given, "source".
  static host::Reply Status(std::string_view status, std::optional<std::string_view> source = std::nullopt);
};

}  // namespace morvanta::api::catalogue
