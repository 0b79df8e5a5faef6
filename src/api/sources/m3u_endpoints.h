#pragma once
// The "/api/m3u" group: an M3U playlist imported by address or by upload as a provider account
// whose live channels are the playlist's entries. An import happens in one write transaction;
// importing the same address again refreshes that account in place, keeping the stream ids of
// the addresses and the category ids of the group names it had before.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "contract/form_reader.h"
#include "contract/source_records.h"
#include "data/database.h"
#include "host/clock.h"
#include "host/http_message.h"
#include "providers/m3u_playlist_fetcher.h"
#include "security/subscription_secrets.h"

namespace morvanta::api::sources {

class M3uEndpoints {
 public:
  // POST /import-url: 422 "playlist.address_required" for a blank "url"; the name defaults to
  // "M3U Liste"; then FetchAndImport.
  static host::Reply ImportFromUrl(contract::M3uUrlBody body, const data::Database& db,
                                   providers::IPlaylistFetcher& fetcher, host::IClock& clock,
                                   security::ISubscriptionSecrets& secrets, std::stop_token stop);

  // POST /import-file: 422 "playlist.pick_a_file" without a file part "file"; the account is
  // named after the file ("M3U file" without a name) at the address "file://" + that name.
  static host::Reply ImportFromFile(std::optional<contract::UploadedFile> file, const data::Database& db,
                                    host::IClock& clock, security::ISubscriptionSecrets& secrets, std::stop_token stop);

  // Downloads `url` and imports it as the account `name`: 502 "playlist.download_failed" when
  // the download fails in any way (status, network, time-out, an address that is not http or
  // https, cancellation), otherwise Import's reply. Without `secrets` channel addresses are
  // stored as they are.
  static host::Reply FetchAndImport(const data::Database& db, providers::IPlaylistFetcher& fetcher, host::IClock& clock,
                                    std::string_view url, std::string_view name, std::stop_token stop,
                                    security::ISubscriptionSecrets* secrets);

  // Imports playlist text as the account found by its (masked) address, or a new one: 422
  // "playlist.not_a_playlist" without "#EXTM3U" or "#EXTINF", 422 "playlist.empty_kept_old"
  // (nothing changed) when no entry comes out, else {"server_id","imported"}. Database failures
  // reach the caller with nothing changed.
  static host::Reply Import(const data::Database& db, host::IClock& clock, std::string_view name,
                            std::string_view address, std::string_view text, std::stop_token stop,
                            security::ISubscriptionSecrets* secrets);

  // True when the text contains "#EXTM3U" or "#EXTINF" anywhere (case-sensitive).
  static bool LooksLikeAPlaylist(std::string_view text);

  // The group names of a "group-title": split at ",", trimmed of Unicode white space, empty pieces and repeats dropped,
  // first-seen order; {"Genel"} when none is left.
  static std::vector<std::string> GroupsOf(std::string_view group_title);
};

}  // namespace morvanta::api::sources
