#pragma once
// The guide over every channel and its coverage as single statements answer them: what the
// routes must answer, byte for byte, however they read the guide.
#include <cstdint>
#include <string>

#include "data/database.h"

namespace morvanta::testing {

// The reply text of "/api/epg/now-playing" for the account at `now`: one statement joining each
// channel (of `category_id` when not empty) to its programme on air, by number, name and stream
// id, at most `limit` rows.
std::string NowPlayingReference(const data::Database& db, std::int64_t server_id, const std::string& category_id,
                                std::int64_t limit, std::int64_t now);

// The reply text of "/api/epg/coverage" for the account.
std::string CoverageReference(const data::Database& db, std::int64_t server_id);

}  // namespace morvanta::testing
