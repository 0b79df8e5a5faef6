#pragma once
// The "/api/sources" group: reading what a pasted address is, and adding it as an Xtream Codes
// account or, failing that, as an M3U playlist (neither starts a sync); and the reset that
// returns the installation to a fresh state.
#include <array>
#include <optional>
#include <stop_token>
#include <string_view>

#include "contract/source_records.h"
#include "data/database.h"
#include "host/clock.h"
#include "host/http_message.h"
#include "library/downloads.h"
#include "library/image_cache.h"
#include "library/recordings.h"
#include "providers/m3u_playlist_fetcher.h"
#include "providers/xtream_api.h"
#include "security/subscription_secrets.h"

namespace morvanta::api::sources {

class SourceEndpoints {
 public:
  // POST /detect: {"kind","server_url","username","verified"} plus "account" for an accepted
  // Xtream account or "fell_back" for a refused one; never the password or the playlist address.
  static host::Reply Detect(std::optional<contract::SourceDetectBody> body, providers::IXtreamApi& xtream,
                            std::stop_token stop);

  // POST /connect: an accepted Xtream account is stored ({"kind":"xtream","server_id"}); anything
  // else is downloaded and imported as a playlist (the import's reply).
  static host::Reply Connect(std::optional<contract::SourceDetectBody> body, const data::Database& db,
                             providers::IXtreamApi& xtream, providers::IPlaylistFetcher& playlists, host::IClock& clock,
                             security::ISubscriptionSecrets& secrets, std::stop_token stop);

  // POST /reset: running captures stopped; then in one transaction every listed recording row
  // deleted, the tables of kResetTables emptied in their order, the transient config rows
  // removed and the default profile "Dod" created (a failure rolls all of it back and fails the
  // request); after the commit the deleted recordings' files removed, the downloads let go (their
  // finished files stay, the user's own from then on), the image cache cleared, then
  // {"reset": true}. Settings, recording schedules, downloaded files and stored frames stay; the
  // rows that cascade from profiles and servers go with them.
  static host::Reply Reset(const data::Database& db, morvanta::library::IImageCache& images,
                           morvanta::library::IRecordings& recordings, morvanta::library::IDownloads& downloads,
                           std::stop_token stop);

  // Rows that refer to others come before the tables they refer to.
  static constexpr std::array<std::string_view, 18> kResetTables = {
      "watch_history", "profile_watchlist", "profile_channels", "profile_locked_categories", "recordings",
      "content_age_ratings", "tmdb_ratings", "epg_programmes", "content_categories", "episodes",
      "series", "movies", "channels", "categories", "sync_state", "fts_content", "profiles", "servers"};
  // The config keys of per-account state that a reset removes: these prefixes (progress records,
  // playlist addresses, guide sources and times, the sync's raw-list marks and the search index
  // markers), and the key of the active profile.
  static constexpr std::array<std::string_view, 5> kTransientPrefixes = {"sync_progress_", "stream_url_", "epg_",
                                                                         "sync_raw_", "search_index_"};
  static constexpr std::string_view kActiveProfileKey = "active_profile_id";
};

}  // namespace morvanta::api::sources
