#include "api/catalogue/ranked_search.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>

#include "host/cancellation.h"

namespace morvanta::api::catalogue {

namespace search_sql {

// A number read as an id, truncated toward zero; 0 when it has no 64-bit integer value.
std::int64_t Truncated(double value) {
  if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) return 0;
  return static_cast<std::int64_t>(value);
}

std::int64_t IntegerColumn(const data::Statement& statement, int column) {
  return statement.Kind(column) == data::ColumnKind::kInteger ? statement.ColumnInt64(column)
                                                              : Truncated(statement.ColumnDouble(column));
}

std::string Param(data::DbArgs& args, data::DbValue value) {
  args.push_back(std::move(value));
  return "@p" + std::to_string(args.size() - 1);
}

}  // namespace search_sql

namespace {

using search_sql::IntegerColumn;
using search_sql::Param;
using search_sql::Truncated;

using Hit = SearchEndpoints::Hit;

constexpr std::string_view kTypes[] = {"movie", "series", "live"};

std::atomic<bool> ranking_in_memory{true};
std::atomic<bool> cache_enabled{true};

// Answers kept, and the longest list kept: a list for a deep page is not worth its memory.
constexpr std::size_t kCacheEntries = 32;
constexpr std::size_t kLongestCachedList = 2000;

// The conditions of `filter` on the columns content_id, content_type and server_id, each
// starting with " AND ", their values added to `args`.
std::string FilterSql(const RankedSearch::Filter& filter, data::DbArgs& args) {
  std::string sql;
  std::optional<std::string> account;
  if (filter.server_id != 0) {
    account = Param(args, filter.server_id);
    sql += " AND server_id = " + *account;
  }
  if (!filter.content_type.empty()) sql += " AND content_type = " + Param(args, filter.content_type);
  if (!filter.category_id.empty()) {
    const std::string category = Param(args, filter.category_id);
    std::string any;
    for (const auto type : kTypes) {
      if (!filter.content_type.empty() && filter.content_type != type) continue;
      if (!any.empty()) any += " OR ";
      any += "(content_type = '" + std::string(type) + "' AND " +
             SearchEndpoints::CategoryMatch(*SearchEndpoints::SourceOf(type), "content_id", account, category) + ")";
    }
    sql += " AND (" + any + ")";
  }
  return sql;
}

Hit ReadHit(const data::Statement& statement) {
  Hit hit;
  hit.content_id = IntegerColumn(statement, 0);
  hit.content_type = std::string(statement.ColumnText(1));
  hit.server_id = IntegerColumn(statement, 2);
  return hit;
}

// A read transaction: every statement between construction and the end sees one state of the
// database.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(data::Connection& connection) : connection_(connection) { connection_.Execute("BEGIN"); }
  ~ReadSnapshot() {
    try {
      connection_.Execute("COMMIT");
    } catch (...) {
      // A read transaction that cannot end is ended with its connection.
    }
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  data::Connection& connection_;
};

// The state of the search table as one text: the schema's version, and the index's averages
// and structure records, which change with every write committed to the index (each write adds
// to the structure's write counter). Equal texts: the index holds the same rows.
std::string IndexState(data::Connection& connection) {
  auto statement = connection.Prepare(
      "SELECT (SELECT schema_version FROM pragma_schema_version), (SELECT block FROM fts_content_data WHERE id = 1), "
      "(SELECT block FROM fts_content_data WHERE id = 10)");
  if (!statement.Step()) return std::string();
  std::string state = std::to_string(statement.ColumnInt64(0));
  for (const int column : {1, 2}) {
    const auto bytes = statement.ColumnBlob(column);
    state += ':' + std::to_string(bytes.size()) + ':';
    state.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return state;
}

// ---- recent answers ----

struct CacheKey {
  std::string path;
  std::string match;
  std::int64_t server_id = 0;
  std::string content_type;
  bool operator==(const CacheKey&) const = default;
};

struct CacheEntry {
  CacheKey key;
  std::string state;
  std::int64_t row_limit = 0;
  std::vector<Hit> hits;  // complete when shorter than row_limit
};

class AnswerCache {
 public:
  std::optional<std::vector<Hit>> Find(const CacheKey& key, const std::string& state, std::int64_t row_limit) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (!(it->key == key)) continue;
      if (it->state != state) {
        entries_.erase(it);
        return std::nullopt;
      }
      const bool complete = static_cast<std::int64_t>(it->hits.size()) < it->row_limit;
      if (it->row_limit < row_limit && !complete) return std::nullopt;
      entries_.splice(entries_.begin(), entries_, it);
      const std::size_t count = std::min<std::size_t>(it->hits.size(), static_cast<std::size_t>(row_limit));
      return std::vector<Hit>(it->hits.begin(), it->hits.begin() + static_cast<std::ptrdiff_t>(count));
    }
    return std::nullopt;
  }

  void Keep(CacheKey key, std::string state, std::int64_t row_limit, const std::vector<Hit>& hits) {
    if (hits.size() > kLongestCachedList) return;
    std::lock_guard lock(mutex_);
    entries_.remove_if([&](const CacheEntry& entry) { return entry.key == key; });
    entries_.push_front(CacheEntry{std::move(key), std::move(state), row_limit, hits});
    while (entries_.size() > kCacheEntries) entries_.pop_back();
  }

  void Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  std::mutex mutex_;
  std::list<CacheEntry> entries_;  // most recently used first
};

AnswerCache& Cache() {
  static AnswerCache cache;
  return cache;
}


// ---- ranking in memory ----

// The number of tokens of every row of the index in one state, by row id (ascending), read
// from the index's own table of row sizes ("fts_content_docsize": one varint per column).
struct RowSizes {
  std::string state;
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> tokens;

  // The row's token count, or -1 when the row is not listed.
  std::int64_t Of(std::int64_t rowid) const {
    const auto it = std::lower_bound(ids.begin(), ids.end(), rowid);
    if (it == ids.end() || *it != rowid) return -1;
    return tokens[static_cast<std::size_t>(it - ids.begin())];
  }
};

// The sum of the varints of a size record (SQLite's varint: big-endian groups of 7 bits, a set
// high bit meaning more, the ninth byte whole).
std::int64_t SumOfVarints(std::span<const std::uint8_t> bytes) {
  std::int64_t sum = 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::uint64_t value = 0;
    for (int i = 0; i < 9 && at < bytes.size(); ++i) {
      const std::uint8_t byte = bytes[at++];
      if (i == 8) {
        value = (value << 8) | byte;
        break;
      }
      value = (value << 7) | (byte & 0x7f);
      if ((byte & 0x80) == 0) break;
    }
    sum += static_cast<std::int64_t>(static_cast<std::uint32_t>(value));
  }
  return sum;
}

std::shared_ptr<const RowSizes> LoadRowSizes(data::Connection& connection, const std::string& state) {
  auto sizes = std::make_shared<RowSizes>();
  sizes->state = state;
  auto statement = connection.Prepare("SELECT id, sz FROM fts_content_docsize ORDER BY id");
  while (statement.Step()) {
    sizes->ids.push_back(statement.ColumnInt64(0));
    sizes->tokens.push_back(SumOfVarints(statement.ColumnBlob(1)));
  }
  return sizes;
}

// The row sizes of the index of each database file (the latest state read), shared by requests.
class RowSizesCache {
 public:
  std::shared_ptr<const RowSizes> For(data::Connection& connection, const std::string& path, const std::string& state) {
    {
      std::lock_guard lock(mutex_);
      const auto it = by_path_.find(path);
      if (it != by_path_.end() && it->second->state == state) return it->second;
    }
    auto sizes = LoadRowSizes(connection, state);
    std::lock_guard lock(mutex_);
    if (by_path_.size() >= kFiles && !by_path_.contains(path)) by_path_.clear();
    by_path_[path] = sizes;
    return sizes;
  }

 private:
  static constexpr std::size_t kFiles = 4;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const RowSizes>> by_path_;
};

RowSizesCache& Sizes() {
  static RowSizesCache cache;
  return cache;
}

// What every row of the index in one state stands for, by row id (ascending), read from the
// index's own content table (c0 content_id, c1 content_type, c2 server_id). `plain` holds when
// every row has integer ids and one of the three types: the filters can then be applied to them
// in memory exactly as the statements apply them.
struct RowIdentities {
  std::string state;
  bool plain = true;
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> content_ids;
  std::vector<std::int64_t> server_ids;
  std::vector<std::int8_t> types;  // index into kTypes

  // The position of the row, or -1 when the row is not listed.
  std::ptrdiff_t Find(std::int64_t rowid) const {
    const auto it = std::lower_bound(ids.begin(), ids.end(), rowid);
    if (it == ids.end() || *it != rowid) return -1;
    return it - ids.begin();
  }
};

std::shared_ptr<const RowIdentities> LoadRowIdentities(data::Connection& connection, const std::string& state) {
  auto rows = std::make_shared<RowIdentities>();
  rows->state = state;
  auto statement = connection.Prepare("SELECT id, c0, c1, c2 FROM fts_content_content ORDER BY id");
  while (statement.Step()) {
    std::int8_t type = -1;
    if (statement.Kind(2) == data::ColumnKind::kText) {
      const auto text = statement.ColumnText(2);
      for (std::size_t i = 0; i < std::size(kTypes); ++i)
        if (text == kTypes[i]) type = static_cast<std::int8_t>(i);
    }
    if (type < 0 || statement.Kind(1) != data::ColumnKind::kInteger ||
        statement.Kind(3) != data::ColumnKind::kInteger) {
      rows->plain = false;
      break;
    }
    rows->ids.push_back(statement.ColumnInt64(0));
    rows->content_ids.push_back(statement.ColumnInt64(1));
    rows->server_ids.push_back(statement.ColumnInt64(3));
    rows->types.push_back(type);
  }
  return rows;
}

// A value read for each database file in its latest index state, shared by requests.
template <typename T>
class PerStateCache {
 public:
  using Loader = std::shared_ptr<const T> (*)(data::Connection&, const std::string&);

  explicit PerStateCache(Loader loader) : loader_(loader) {}

  std::shared_ptr<const T> For(data::Connection& connection, const std::string& path, const std::string& state) {
    {
      std::lock_guard lock(mutex_);
      const auto it = by_path_.find(path);
      if (it != by_path_.end() && it->second->state == state) return it->second;
    }
    auto value = loader_(connection, state);
    std::lock_guard lock(mutex_);
    if (by_path_.size() >= kFiles && !by_path_.contains(path)) by_path_.clear();
    by_path_[path] = value;
    return value;
  }

 private:
  static constexpr std::size_t kFiles = 4;
  Loader loader_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const T>> by_path_;
};

PerStateCache<RowIdentities>& Identities() {
  static PerStateCache<RowIdentities> cache(LoadRowIdentities);
  return cache;
}

// The (account, id) pairs of each type that are in the category of `filter`: its own rows of
// the category and those linked to it, as SearchEndpoints::CategoryMatch selects them. Only
// integer values can equal the integer ids of the index; others are left out.
std::array<std::set<std::pair<std::int64_t, std::int64_t>>, std::size(kTypes)> CategoryMembers(
    data::Connection& connection, const RankedSearch::Filter& filter) {
  std::array<std::set<std::pair<std::int64_t, std::int64_t>>, std::size(kTypes)> members;
  for (std::size_t type = 0; type < std::size(kTypes); ++type) {
    if (!filter.content_type.empty() && filter.content_type != kTypes[type]) continue;
    const auto& source = *SearchEndpoints::SourceOf(kTypes[type]);
    const std::string account = filter.server_id != 0 ? "server_id = @p1 AND " : "";
    auto statement = connection.Prepare(
        "SELECT server_id, " + std::string(source.id_column) + " FROM " + std::string(source.table) + " WHERE " +
        account + "category_id = @p0 UNION SELECT server_id, content_id FROM content_categories WHERE " + account +
        "content_type = '" + std::string(source.link_type) + "' AND cat_id = @p0");
    statement.Bind(data::DbArgs{filter.category_id, filter.server_id});
    while (statement.Step()) {
      if (statement.Kind(0) != data::ColumnKind::kInteger || statement.Kind(1) != data::ColumnKind::kInteger) continue;
      members[type].emplace(statement.ColumnInt64(0), statement.ColumnInt64(1));
    }
  }
  return members;
}

// The statistics of one query that the rank of each row uses: the inverse document frequency
// of each phrase and the table's average row length.
struct QueryStatistics {
  double average_tokens = 0;
  std::vector<double> idf;
  std::vector<double> frequency;  // per row, reused
};

int CountRow(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<std::int64_t*>(count);
  return SQLITE_OK;
}

void DeleteStatistics(void* statistics) { delete static_cast<QueryStatistics*>(statistics); }

// The rank function "morvanta_rank": bm25 with its constants (k1 1.2, b 0.75, every column of
// weight 1), step by step in the same order of operations, so that each row gets the same value;
// the row's token count comes from the row sizes read beforehand.
void RankRow(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int, sqlite3_value**) {
  const auto* sizes = static_cast<const std::shared_ptr<const RowSizes>*>(api->xUserData(fts));
  auto* statistics = static_cast<QueryStatistics*>(api->xGetAuxdata(fts, 0));
  int rc = SQLITE_OK;
  if (statistics == nullptr) {
    auto made = std::make_unique<QueryStatistics>();
    const int phrases = api->xPhraseCount(fts);
    sqlite3_int64 rows = 0;
    sqlite3_int64 tokens = 0;
    rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    if (rc == SQLITE_OK) made->average_tokens = static_cast<double>(tokens) / static_cast<double>(rows);
    for (int i = 0; rc == SQLITE_OK && i < phrases; ++i) {
      std::int64_t hits = 0;
      rc = api->xQueryPhrase(fts, i, &hits, CountRow);
      if (rc != SQLITE_OK) break;
      double idf = std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
      if (idf <= 0.0) idf = 1e-6;
      made->idf.push_back(idf);
    }
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(result, rc);
      return;
    }
    made->frequency.assign(made->idf.size(), 0.0);
    statistics = made.get();
    rc = api->xSetAuxdata(fts, made.release(), DeleteStatistics);
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(result, rc);
      return;
    }
  }
  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  std::fill(statistics->frequency.begin(), statistics->frequency.end(), 0.0);
  int instances = 0;
  rc = api->xInstCount(fts, &instances);
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0;
    int column = 0;
    int offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK) statistics->frequency[static_cast<std::size_t>(phrase)] += 1.0;
  }
  std::int64_t row_tokens = sizes && *sizes ? (*sizes)->Of(api->xRowid(fts)) : -1;
  if (rc == SQLITE_OK && row_tokens < 0) {
    int counted = 0;
    rc = api->xColumnSize(fts, -1, &counted);
    row_tokens = counted;
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(result, rc);
    return;
  }
  const double d = static_cast<double>(static_cast<int>(row_tokens));
  double score = 0.0;
  for (std::size_t i = 0; i < statistics->idf.size(); ++i) {
    const double f = statistics->frequency[i];
    score += statistics->idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * d / statistics->average_tokens)));
  }
  sqlite3_result_double(result, -1.0 * score);
}

void DeleteRankContext(void* context) { delete static_cast<std::shared_ptr<const RowSizes>*>(context); }

// Makes "morvanta_rank" of the search table use `sizes` on this connection (replacing an
// earlier one; the sizes are released with the connection or the next replacement).
void UseRank(data::Connection& connection, std::shared_ptr<const RowSizes> sizes) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(connection.native(), "SELECT fts5(?1)", -1, &raw, nullptr) != SQLITE_OK) {
    throw data::DatabaseError(sqlite3_errcode(connection.native()), sqlite3_extended_errcode(connection.native()),
                              sqlite3_errmsg(connection.native()));
  }
  const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, &sqlite3_finalize);
  fts5_api* api = nullptr;
  sqlite3_bind_pointer(statement.get(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(statement.get());
  if (api == nullptr) throw data::DatabaseError(SQLITE_ERROR, SQLITE_ERROR, "the full-text module is missing");
  auto context = std::make_unique<std::shared_ptr<const RowSizes>>(std::move(sizes));
  const int rc = api->xCreateFunction(api, "morvanta_rank", context.get(), RankRow, DeleteRankContext);
  if (rc != SQLITE_OK) throw data::DatabaseError(rc, rc, "the rank function could not be made");
  context.release();  // the connection owns it now
}

// The hits of the match ranked in memory under the account and type filters of `filter`.
std::vector<Hit> RankInMemory(data::Connection& connection, const std::string& path, const std::string& match,
                              const RankedSearch::Filter& filter, const std::string& state, std::stop_token stop) {
  UseRank(connection, Sizes().For(connection, path, state));
  std::vector<std::pair<double, std::int64_t>> ranked;  // (rank, row id)
  {
    auto statement = connection.Prepare("SELECT morvanta_rank(fts_content), rowid FROM fts_content WHERE fts_content MATCH @p0");
    statement.BindText(1, match);
    while (statement.Step()) ranked.emplace_back(statement.ColumnDouble(0), statement.ColumnInt64(1));
  }
  host::ThrowIfStopped(stop);
  std::sort(ranked.begin(), ranked.end());
  if (!filter.category_id.empty()) {
    // A category holds few of the matches: the rows are checked in memory against its members
    // rather than read a batch at a time until the list is full.
    const auto rows = Identities().For(connection, path, state);
    if (rows->plain) {
      const auto members = CategoryMembers(connection, filter);
      std::vector<Hit> hits;
      bool listed = true;
      for (const auto& [rank, rowid] : ranked) {
        if (static_cast<std::int64_t>(hits.size()) >= filter.row_limit) break;
        const std::ptrdiff_t at = rows->Find(rowid);
        if (at < 0) {
          listed = false;  // a row the state read does not hold: the statements decide
          break;
        }
        const auto i = static_cast<std::size_t>(at);
        const auto type = static_cast<std::size_t>(rows->types[i]);
        if (filter.server_id != 0 && rows->server_ids[i] != filter.server_id) continue;
        if (!filter.content_type.empty() && filter.content_type != kTypes[type]) continue;
        if (!members[type].contains({rows->server_ids[i], rows->content_ids[i]})) continue;
        Hit hit;
        hit.content_id = rows->content_ids[i];
        hit.content_type = std::string(kTypes[type]);
        hit.server_id = rows->server_ids[i];
        hits.push_back(std::move(hit));
      }
      if (listed) return hits;
    }
  }
  // The rows in that order, through the filters, a batch at a time: the index's own content
  // table holds the values of the unindexed columns (c0 content_id, c1 content_type, c2
  // server_id), which the filters compare as they do on the search table.
  data::DbArgs args{std::string()};
  const std::string sql =
      "SELECT id, content_id, content_type, server_id FROM (SELECT id, c0 AS content_id, c1 AS content_type, "
      "c2 AS server_id FROM fts_content_content WHERE id IN (SELECT value FROM json_each(@p0))) WHERE 1 = 1" +
      FilterSql(filter, args);
  auto batch = connection.Prepare(sql);
  std::vector<Hit> hits;
  std::size_t next = 0;
  std::size_t size = static_cast<std::size_t>(std::max<std::int64_t>(256, filter.row_limit));
  std::unordered_map<std::int64_t, Hit> passed;
  while (next < ranked.size() && static_cast<std::int64_t>(hits.size()) < filter.row_limit) {
    host::ThrowIfStopped(stop);
    const std::size_t end = std::min(ranked.size(), next + size);
    std::string ids = "[";
    for (std::size_t i = next; i < end; ++i) {
      if (i > next) ids.push_back(',');
      ids += std::to_string(ranked[i].second);
    }
    ids.push_back(']');
    args[0] = std::move(ids);
    batch.Bind(args);
    passed.clear();
    while (batch.Step()) {
      Hit hit;
      hit.content_id = IntegerColumn(batch, 1);
      hit.content_type = std::string(batch.ColumnText(2));
      hit.server_id = IntegerColumn(batch, 3);
      passed.emplace(batch.ColumnInt64(0), std::move(hit));
    }
    batch.Reset();
    for (std::size_t i = next; i < end && static_cast<std::int64_t>(hits.size()) < filter.row_limit; ++i) {
      const auto found = passed.find(ranked[i].second);
      if (found != passed.end()) hits.push_back(std::move(found->second));
    }
    next = end;
    size *= 2;
  }
  return hits;
}

}  // namespace

std::vector<SearchEndpoints::Hit> RankedSearch::SingleQuery(data::Connection& connection, const std::string& match,
                                                            const Filter& filter) {
  data::DbArgs args;
  std::string sql = "SELECT content_id, content_type, server_id FROM fts_content WHERE fts_content MATCH " +
                    Param(args, match);
  sql += FilterSql(filter, args);
  sql += " ORDER BY rank LIMIT " + Param(args, filter.row_limit);
  auto statement = connection.Prepare(sql);
  statement.Bind(args);
  std::vector<Hit> hits;
  while (statement.Step()) hits.push_back(ReadHit(statement));
  return hits;
}

std::vector<SearchEndpoints::Hit> RankedSearch::Hits(const data::Database& db, data::Connection& connection,
                                                     const std::string& match, const Filter& filter,
                                                     std::stop_token stop) {
  ReadSnapshot snapshot(connection);
  const std::string state = IndexState(connection);
  // Lists under a category filter also depend on the catalogue tables: they are not kept.
  const bool cacheable = cache_enabled.load() && filter.category_id.empty();
  CacheKey key{db.path().string(), match, filter.server_id, filter.content_type};
  if (cacheable) {
    if (auto kept = Cache().Find(key, state, filter.row_limit)) return std::move(*kept);
  }
  std::vector<Hit> hits = ranking_in_memory.load() && filter.row_limit > 0
                              ? RankInMemory(connection, key.path, match, filter, state, stop)
                              : SingleQuery(connection, match, filter);
  if (cacheable) Cache().Keep(std::move(key), state, filter.row_limit, hits);
  return hits;
}

void RankedSearch::SetRankingInMemory(bool enabled) { ranking_in_memory = enabled; }

void RankedSearch::SetCacheEnabled(bool enabled) {
  cache_enabled = enabled;
  Cache().Clear();
}

}  // namespace morvanta::api::catalogue
