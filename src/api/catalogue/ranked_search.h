#pragma once
// The text hits of a search: the rows of the search table that match a match expression, best
// rank first, under the account, type and category filters of the request, at most a row limit.
//
// The list is always the one that the single query "… MATCH … ORDER BY rank LIMIT n" gives on
// the same index: the same rank values (the table's bm25), rows of equal rank in row id order as
// that query returns them. The match is ranked in memory: each row's rank is computed as bm25
// computes it, but with the rows' token counts read once per state of the index instead of once
// per row; the rows are sorted, and the filters are applied in that order, a batch of rows at a
// time, until the list is full. Under a category filter the rows are checked in memory instead,
// against what each row of the index stands for (read once per state of the index) and the
// category's members, when every row of the index holds integer ids and a known type. A short list of recent answers (without a category filter) is
// kept beside, each with the state of the index it was read from, and used only while the index
// is still in that state.
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "api/catalogue/search_endpoints.h"
#include "data/database.h"

namespace morvanta::api::catalogue {

// Pieces of the search queries shared by the ranked search and the search route.
namespace search_sql {
// A number read as an id, truncated toward zero; 0 when it has no 64-bit integer value.
std::int64_t Truncated(double value);
// Column `column` of the current row as an id (a real value truncated toward zero).
std::int64_t IntegerColumn(const data::Statement& statement, int column);
// Adds `value` to `args` and gives the name of its parameter in the statement text.
std::string Param(data::DbArgs& args, data::DbValue value);
}  // namespace search_sql

class RankedSearch {
 public:
  struct Filter {
    std::int64_t server_id = 0;  // 0: every account
    std::string content_type;    // "": every type
    std::string category_id;     // "": every category
    std::int64_t row_limit = 0;
  };

  // The hits of `match` under `filter`, read on `connection` (outside a transaction) in one
  // snapshot of the database. Database failures and cancellation reach the caller.
  static std::vector<SearchEndpoints::Hit> Hits(const data::Database& db, data::Connection& connection,
                                                const std::string& match, const Filter& filter, std::stop_token stop);

  // The single ranked query alone, on `connection`: what Hits answers.
  static std::vector<SearchEndpoints::Hit> SingleQuery(data::Connection& connection, const std::string& match,
                                                       const Filter& filter);

  // Whether matches are ranked in memory (on by default; off: always the single ranked query).
  // For tests and benchmarks.
  static void SetRankingInMemory(bool enabled);
  // Whether recent answers are kept and used (on by default). For tests and benchmarks.
  static void SetCacheEnabled(bool enabled);
};

}  // namespace morvanta::api::catalogue
