#pragma once
// The questions asked of the active profile's rules about one item at a time: may it be played
// (the playback starts, the live playlist refreshes, the download and recording routes), and may
// a row that is not stored be shown. Each reads only the rows that concern that one item (the
// active profile, the item's row, its categories' locks and names, its remembered age), so it
// costs the same whatever the size of the catalogue, and answers exactly as the rules loaded in
// full would (ParentalRules::BlocksPlayback and ParentalRules::Blocks).
#include <cstdint>
#include <stop_token>
#include <string_view>

#include "data/database.h"
#include "parental/playback_target.h"

namespace morvanta::parental {

class ParentalCheck {
 public:
  enum class Verdict {
    kAllowed,  // the rules let it through (always so for a profile without rules)
    kBlocked,  // the rules block it; also an episode whose row is not stored, under rules
    kNoRow,    // under rules, but the item has no catalogue row to judge (allowed)
  };

  // True when the active profile has rules: a child, or an adult who locked categories.
  static bool Restricted(const data::Database& db, std::stop_token stop = {});

  // The active profile's verdict on `target`. Database failures reach the caller.
  static Verdict Judge(const data::Database& db, const PlaybackTarget& target, std::stop_token stop = {});

  // True when the active profile may not play `target` (Judge gives kBlocked).
  static bool Refuses(const data::Database& db, const PlaybackTarget& target, std::stop_token stop = {});

  // True when the active profile may not see `row`, an item of catalogue type `type` ("vod",
  // "series", "live") of provider `server_id` that is not stored (a provider's own description):
  // judged by its "category_id" and id as a stored row would be.
  static bool BlocksRow(const data::Database& db, const data::Json& row, std::string_view type,
                        std::int64_t server_id, std::stop_token stop = {});
};

}  // namespace morvanta::parental
