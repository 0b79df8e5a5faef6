#pragma once
// The replies that carry live channels by id or by guide key rather than as catalogue rows (the
// guide routes and the channel pictures), judged by the active profile's rules as the channel's
// stored row would be. A channel without a stored row is not blocked, as a playback start of it
// is not.
#include <cstdint>
#include <stop_token>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "data/database.h"
#include "parental/parental_rules.h"

namespace morvanta::parental {

class ChannelReplies {
 public:
  // The ids among `stream_ids` of the account's channels that `rules` block. The rows are read
  // in statements of a bounded size, so any number of ids stays within the database's limits.
  static std::unordered_set<std::int64_t> Blocked(const data::Database& db, const ParentalRules& rules,
                                                  std::int64_t server_id, const std::vector<std::int64_t>& stream_ids,
                                                  std::stop_token stop = {});

  // True when the active profile may see no channel that the guide key belongs to: the channel
  // that a key "xtream:<server>:<stream>" names and every channel whose guide id is the key. A key
  // that belongs to no stored channel is not blocked.
  static bool BlocksGuideKey(const data::Database& db, std::string_view key, std::stop_token stop = {});

  // The now-playing list (an array of rows naming "stream_id") without the rows of blocked
  // channels; anything else unchanged.
  static Json WithoutBlockedRows(const Json& reply, const std::unordered_set<std::int64_t>& blocked);
  // The ids of a now-playing list's rows.
  static std::vector<std::int64_t> RowIds(const Json& reply);

  // The guide grid (an object whose "channels" is an array of channel rows) without the channels
  // `rules` block; anything else unchanged.
  static Json GridWithoutBlocked(const Json& reply, const ParentalRules& rules, std::int64_t server_id);

  // The channel pictures reply (an object whose "previews" maps channel ids in decimal to
  // pictures) without the members of blocked channels; anything else unchanged.
  static Json PreviewsWithoutBlocked(const Json& reply, const std::unordered_set<std::int64_t>& blocked);
  // The channel ids that the pictures reply names.
  static std::vector<std::int64_t> PreviewIds(const Json& reply);
};

}  // namespace morvanta::parental
