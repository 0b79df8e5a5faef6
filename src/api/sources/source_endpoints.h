#pragma once
// The "/api/sources" group: reading what a pasted address is, and adding it as an Xtream Codes
// account or, failing that, as an M3U playlist. Neither starts a sync.
#include <optional>
#include <stop_token>

#include "contract/source_records.h"
#include "data/database.h"
#include "host/clock.h"
#include "host/http_message.h"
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
};

}  // namespace morvanta::api::sources
