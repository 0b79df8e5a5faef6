#pragma once
// The "/api/channels" group: one account's live channels, one channel, and each viewer profile's
// own view of them (favourites, hidden channels, the order of the favourites).
//
// List replies are top-level arrays of channel rows (every `channels` column in table order,
// "base_name" and "quality" computed from "name"); with a profile each row also carries
// "is_favourite", "is_hidden" and "sort_order" of the profile's `profile_channels` row (0 each
// without one). Nothing found is [] or {} with status 200, never an error.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "api/catalogue/row_writer.h"
#include "contract/catalogue_records.h"
#include "contract/json_record.h"
#include "data/database.h"
#include "host/clock.h"
#include "host/app_paths.h"
#include "host/http_message.h"
#include "live/remux_sessions.h"
#include "security/subscription_secrets.h"

namespace morvanta::api::catalogue {

class ChannelsEndpoints {
 public:
  // GET /api/channels. Without a profile the page (limit 500 unless above 0, offset 0 unless
  // above 0) has no upper cap; with one it is ProfileChannels (at most 2000). `group` (a flag)
  // groups the first 2000 channels by base name and pages over the groups.
  static host::Reply ListChannels(const data::Database& db, std::int64_t server_id,
                                  std::optional<std::string> category_id, std::optional<std::int32_t> limit,
                                  std::optional<std::int32_t> offset, std::optional<std::int64_t> profile_id,
                                  std::optional<bool> favourites_only, std::optional<bool> include_hidden,
                                  std::optional<bool> safe_mode, std::optional<std::string> group,
                                  std::optional<std::string> has_epg, std::stop_token stop);

  // GET /api/channels/favourites: the profile's visible favourites (limit 500 unless above 0).
  static host::Reply ListFavourites(const data::Database& db, std::int64_t server_id, std::int64_t profile_id,
                                    std::optional<bool> safe_mode, std::optional<std::int32_t> limit,
                                    std::stop_token stop);

  // PUT /api/channels/favourites/order: each listed favourite gets its list index as sort order.
  // 422 "profile_id, server_id and stream_ids are required"; 404 "channel.profile_missing".
  static host::Reply ReorderFavourites(const data::Database& db, host::IClock& clock,
                                       std::optional<contract::ChannelOrderBody> body, std::stop_token stop);

  // GET /api/channels/preferences: the profile's stored rows with the channel's name, icon,
  // number and category (null when the channel is gone).
  static host::Reply ListPreferences(const data::Database& db, std::int64_t server_id, std::int64_t profile_id,
                                     std::stop_token stop);

  // GET /api/channels/{streamId:long}: one channel row, or {}.
  static host::Reply GetChannel(const data::Database& db, std::int64_t stream_id, std::int64_t server_id,
                                std::stop_token stop);

  // PUT /api/channels/{streamId:long}/preference: writes the whole preference row. A favourite
  // sent as true is never hidden. 422 "channel.preference_target_required", 422
  // "channel.preference_empty", 404 "channel.profile_missing", 404 "channel.not_listed", in
  // that order of checking.
  static host::Reply SetPreference(const data::Database& db, host::IClock& clock, std::int64_t stream_id,
                                   std::optional<contract::ChannelPreferenceBody> body, std::stop_token stop);

  // POST /api/channels/{streamId}/catchup: a past stretch of the channel's archive copied into a
  // playback session. Refusals in order: the channel unknown, no archive, the account unknown, a
  // playlist account, a start outside the archive; then the session manager's failure key.
  static host::Reply StartCatchup(security::ISubscriptionSecrets& secrets, const data::Database& db,
                                  live::IRemuxSessions& sessions, const host::ListenPort& listening,
                                  host::IClock& clock, std::int64_t stream_id, std::int64_t server_id,
                                  std::int64_t start, std::optional<std::int32_t> duration_minutes,
                                  std::optional<bool> client_hevc, std::optional<bool> client_hevc10,
                                  std::optional<bool> client_vp9, std::optional<bool> client_av1,
                                  std::stop_token stop);

  // A profile's channels (no profile: none has a preference row), favourites first by their
  // order, then the others by sort order, number and name; hidden ones only when asked; limit
  // clamped to 1..2000, a negative offset is 0. "base_name" and "quality" filled.
  static contract::Json ProfileChannels(data::Connection& connection, std::optional<std::int64_t> profile_id,
                                        std::int64_t server_id, const std::optional<std::string>& category_id,
                                        bool favourites_only, bool include_hidden, std::int32_t limit,
                                        std::int32_t offset, bool has_guide, bool safe_mode);

  // The category, adult and guide conditions of a channel list on the alias c, their values
  // added to `q`; `server_parameter` names the account's parameter.
  static std::string Conditions(data::Connection& connection, SqlQuery& q, std::string_view server_parameter,
                                std::int64_t server_id, const std::optional<std::string>& category_id, bool has_guide,
                                bool safe_mode);

  // The condition that `column` is a channel of the category: its own category_id or a
  // content_categories link ('live'), the server and category being the named parameters.
  static std::string CategoryMatch(std::string_view column, std::string_view server_parameter,
                                   std::string_view category_parameter);

  // max(offset, 0) items skipped, then at most `limit` (raised to 1, lowered to 2000) taken.
  static contract::Json Page(std::vector<contract::Json> items, std::int32_t limit, std::int32_t offset);

  static constexpr std::int32_t kMaxProfileRows = 2000;
};

}  // namespace morvanta::api::catalogue
