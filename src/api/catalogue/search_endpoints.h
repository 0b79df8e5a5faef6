#pragma once
// The "/api/search" group: full-text search over the films, series and live channels of every
// account (or one), listing without text, filters by category, genre, year and rating, the genre
// and year facets of one account, and the rebuild of the search index.
//
// Search text reaches the index only as a match expression that BuildMatch makes (every piece
// quoted, the query syntax's special characters removed), bound as a parameter: text shaped like
// query syntax is searched as words, never run as syntax.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/json_record.h"
#include "data/database.h"
#include "host/http_message.h"

namespace morvanta::api::catalogue {

class SearchEndpoints {
 public:
  // The catalogue table behind one content type.
  struct Source {
    std::string_view table;
    std::string_view id_column;
    std::string_view poster_column;
    int type_order;
    std::string_view link_type;  // the type in categories and content_categories
  };

  // One hit before its row is loaded.
  struct Hit {
    std::string content_type;
    std::int64_t content_id = 0;
    std::int64_t server_id = 0;
    auto operator<=>(const Hit&) const = default;
  };

  // What safe mode hides for the accounts of one search; keyed by content type only, so an adult
  // category id or a linked item found on one account counts on the others of the search too.
  struct AdultReach {
    std::map<std::string, std::set<std::string>, std::less<>> categories;
    std::set<std::pair<std::string, std::int64_t>, std::less<>> linked;
    bool Covers(std::string_view content_type, std::int64_t content_id, std::string_view category_id) const;
  };

  // GET /api/search: films, then series, then channels, each in hit order; 50 per page unless
  // limit is given (1 to 200). 400 "playback.unsupported_content" for another content type.
  static host::Reply Search(const data::Database& db, std::optional<std::string> q, std::optional<std::int64_t> server_id,
                            std::optional<std::string> content_type, std::optional<std::string> category_id,
                            std::optional<std::string> genre, std::optional<std::string> year,
                            std::optional<double> min_rating, std::optional<bool> safe_mode,
                            std::optional<std::int32_t> limit, std::optional<std::int32_t> offset, std::stop_token stop);

  // GET /api/search/facets: {"genres": [{"name", "count"}…], "years": [{"year", "count"}…]} of one
  // account's films ("movie", the default) or series; "live" has none.
  static host::Reply Facets(const data::Database& db, std::int64_t server_id, std::optional<std::string> content_type,
                            std::stop_token stop);

  // POST /api/search/rebuild-index: rebuilds the account's index (absent or 0: every active
  // account, one after another) and answers {"ok": true, "servers": [ids]}.
  static host::Reply RebuildIndex(const data::Database& db, std::optional<std::int64_t> server_id, std::stop_token stop);

  // The match expression of a query text: pieces split at white space, the special characters
  // and control characters made blanks, pieces without a letter or digit dropped, each quoted, the last one a prefix
  // ("…"*), joined with " AND "; "" when nothing is left.
  static std::string BuildMatch(std::string_view query);

  // The de-duplication key of a title (edition markers, imax and sinema çekim removed, blanks
  // collapsed, blanks and dashes trimmed, lower-cased).
  static std::string TitleKey(std::string_view title);

  // The SQL condition "the item of id expression `id` is in category `category`" for the source's
  // type: with an account, an id of that account whose row names the category or which a
  // category link ties to it; without one, a (server_id, id) pair of such a row or link, so that
  // a link counts only on its own account. `account` and `category` are parameter names.
  static std::string CategoryMatch(const Source& source, std::string_view id, const std::optional<std::string>& account,
                                   const std::string& category);

  // The source of a content type ("movie", "series", "live"), or none.
  static const Source* SourceOf(std::string_view content_type);

  // Largest offset honoured, so that the row limit page + skip + 200 stays a sane number.
  static constexpr std::int64_t kMaxSkip = 1'000'000;
};

}  // namespace morvanta::api::catalogue
