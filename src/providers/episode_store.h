#pragma once
// The store of a series' episodes: writes the episodes of one "get_series_info" answer in one
// write transaction, so a series is never left half stored. Shared by every route that fetches
// episodes from a provider.
#include <cstdint>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "data/database.h"
#include "providers/number_spellings.h"

namespace morvanta::providers {

class EpisodeStore {
 public:
  using Json = nlohmann::ordered_json;

  // Stores the answer's "episodes" object (season number → array of episode objects) for the
  // series `series_id` of account `server_id`, one `episodes` row per episode object, each
  // replacing a stored row of the same episode id whole. Seasons whose name is not a 32-bit
  // integer, values that are not arrays, elements that are not objects and episodes whose "id"
  // is not an integer are skipped; every other member is read leniently (XtreamValues), so no
  // provider value fails the store. Nothing is stored when the series row does not exist or
  // `episodes` is not an object. Returns the number of rows written. Database failures and
  // cancellation (host::OperationCancelled) reach the caller with nothing stored. `spellings`, the
  // answer's, gives texts read from numbers as the provider wrote them.
  static int Store(const data::Database& database, std::int64_t series_id, std::int64_t server_id,
                   const Json& episodes, std::stop_token stop = {}, const NumberSpellings* spellings = nullptr);

  // An episode's length: its "info" object's "duration_secs" read as a number ("," skipped) times
  // 1000, truncated toward zero; 0 when absent or unreadable.
  static std::int64_t DurationMs(const Json& episode);
};

}  // namespace morvanta::providers
