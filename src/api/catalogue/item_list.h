#pragma once
// The paged list of one account's films or series: GET /api/movies and GET /api/series take the
// same values and build the same statement over their own table.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "data/database.h"
#include "host/http_message.h"

namespace morvanta::api::catalogue {

// A catalogue table as the lists see it; every name is a fixed text of ours.
struct ItemTable {
  std::string_view table;           // "movies"
  std::string_view id_column;       // "stream_id"
  std::string_view link_type;       // the type in categories and content_categories: "vod"
  std::string_view changed_column;  // what "added" orders and "added_since" filters by
};

inline constexpr ItemTable kFilmTable{"movies", "stream_id", "vod", "added"};
inline constexpr ItemTable kSeriesTable{"series", "series_id", "series", "last_modified"};

class ItemList {
 public:
  // Every column of the account's rows: the category (own column or link) when given and not
  // empty; adult categories left out unless `safe_mode` is false; `added_since` above 0 keeps
  // rows changed at or after it; `sort` "added" newest first, "rating" best first, anything else
  // by name (ties by name); limit 200 unless above 0 (no maximum), offset 0 unless above 0.
  static host::Reply Reply(const ItemTable& table, const data::Database& db, std::int64_t server_id,
                           const std::optional<std::string>& category_id, std::optional<bool> safe_mode,
                           std::optional<std::int32_t> limit, std::optional<std::int32_t> offset,
                           const std::optional<std::string>& sort, std::optional<std::int64_t> added_since,
                           std::stop_token stop);

  // " AND <id> IN (…)": the table's rows of the server whose category_id is the category, united
  // with the content_categories links of that type; both values are the named parameters.
  static std::string CategoryMatch(const ItemTable& table, std::string_view server_parameter,
                                   std::string_view category_parameter);

  // The ORDER BY text for `sort`; only these fixed texts are ever used.
  static std::string Order(const ItemTable& table, const std::optional<std::string>& sort);
};

}  // namespace morvanta::api::catalogue
