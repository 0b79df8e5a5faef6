#include "providers/catalogue_store.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "data/config_store.h"
#include "host/cancellation.h"
#include "host/log.h"
#include "providers/provider_readers.h"
#include "providers/read_ahead.h"
#include "providers/search_index.h"
#include "providers/stream_rows.h"
#include "providers/sync_item_reader.h"

namespace morvanta::providers {

namespace {

// "INSERT INTO t ("a", "b") VALUES (?1, ?2) ON CONFLICT(id, server_id) DO UPDATE SET "b"=excluded."b"
// WHERE "b" IS NOT excluded."b"": an upsert, so that an existing row is updated in place and nothing
// that hangs off it is deleted, and one whose values are already stored is not written at all.
std::string UpsertSql(const StreamTable& table) {
  std::string sql = "INSERT INTO " + std::string(table.table) + " (";
  std::string values;
  std::string updates;
  std::string differs;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const std::string quoted = "\"" + std::string(table.columns[i].name) + "\"";
    if (i > 0) {
      sql += ", ";
      values += ", ";
    }
    sql += quoted;
    values += "@c" + std::to_string(i);
    if (table.columns[i].name != table.id_column && table.columns[i].name != "server_id") {
      if (!updates.empty()) {
        updates += ", ";
        differs += " OR ";
      }
      updates += quoted + "=excluded." + quoted;
      differs += quoted + " IS NOT excluded." + quoted;
    }
  }
  sql += ") VALUES (" + values + ") ON CONFLICT(" + std::string(table.id_column) + ", server_id) DO UPDATE SET " + updates +
         " WHERE " + differs;
  return sql;
}

constexpr std::size_t kStopCheckEvery = 256;

// The account's stored rows of a table, by id, with the digest of their values, and which of them
// the list names: the first occurrence of a stored item whose values digest the same is not
// written again.
class StoredRows {
 public:
  StoredRows(data::Connection& connection, const StreamTable& table, std::int64_t server_id) {
    // The rows are visited in the table's own order (the row ids, gathered from an index, are
    // sorted first), so pages are read one after the other, not once per row at random.
    const std::string name(table.table);
    data::Statement select = connection.Prepare("SELECT " + table.ColumnList() + " FROM " + name +
                                                " WHERE rowid IN (SELECT rowid FROM " + name + " WHERE server_id=?1)");
    select.Bind(1, server_id);
    const int columns = static_cast<int>(table.columns.size());
    while (select.Step()) rows_.push_back({select.ColumnInt64(0), RowDigest::OfStored(select, columns)});
    std::sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
    listed_.assign(rows_.size(), false);
  }

  bool empty() const { return rows_.empty(); }

  struct Occurrence {
    bool first = false;   // the id's first occurrence in the list
    bool stored = false;  // the account held a row of the id before the store
    bool same = false;    // first, stored, and of the stored values' digest
  };
  // Notes that the list names `id`, whose values digest to `digest`.
  Occurrence Note(std::int64_t id, std::uint64_t digest) {
    if (const std::size_t at = Find(id); at < rows_.size()) {
      const bool first = !listed_[at];
      listed_[at] = true;
      return {first, true, first && rows_[at].digest == digest};
    }
    return {new_ids_.insert(id).second, false, false};
  }

  // Whether the list named `id` (so far).
  bool contains(std::int64_t id) const {
    const std::size_t at = Find(id);
    return at < rows_.size() ? static_cast<bool>(listed_[at]) : new_ids_.contains(id);
  }

  // Ids of the stored rows the list did not name, ascending.
  std::vector<std::int64_t> Unlisted() const {
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (!listed_[i]) ids.push_back(rows_[i].id);
    }
    return ids;
  }

 private:
  struct Row {
    std::int64_t id;
    std::uint64_t digest;
  };
  std::size_t Find(std::int64_t id) const {
    const auto found =
        std::lower_bound(rows_.begin(), rows_.end(), id, [](const Row& row, std::int64_t wanted) { return row.id < wanted; });
    return found != rows_.end() && found->id == id ? static_cast<std::size_t>(found - rows_.begin()) : rows_.size();
  }

  std::vector<Row> rows_;
  std::vector<bool> listed_;
  std::unordered_set<std::int64_t> new_ids_;  // listed ids the account did not hold
};

bool TableIsEmpty(data::Connection& connection, std::string_view table) {
  const std::optional<data::Json> row =
      connection.QuerySingle("SELECT EXISTS(SELECT 1 FROM " + std::string(table) + ") AS held");
  return row && (*row)["held"] == 0;
}

// Drops the secondary indexes of `table` (those made by CREATE INDEX) and gives the statements
// that make them again, as the database holds them.
std::vector<std::string> DropSecondaryIndexes(data::Connection& connection, std::string_view table) {
  std::vector<std::string> creates;
  const data::Json indexes = connection.Query(
      "SELECT name, sql FROM sqlite_master WHERE type='index' AND tbl_name=@p0 AND sql IS NOT NULL ORDER BY rowid", {table});
  for (const data::Json& index : indexes) {
    std::string name = index["name"].get<std::string>();
    std::string quoted = "\"";
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += '"';
    connection.Execute("DROP INDEX " + quoted);
    creates.push_back(index["sql"].get<std::string>());
  }
  return creates;
}

// The account's stored category links of one content type, compared item by item with the
// list's so that only links that differ are written.
class StoredLinks {
 public:
  StoredLinks(data::Connection& connection, std::int64_t server_id, std::string_view type)
      : insert_(connection.Prepare(
            "INSERT OR IGNORE INTO content_categories(content_type, content_id, server_id, cat_id) VALUES(?1, ?2, ?3, ?4)")),
        remove_(connection.Prepare("DELETE FROM content_categories WHERE content_type=?1 AND content_id=?2 AND server_id=?3")) {
    insert_.BindText(1, type);
    insert_.Bind(3, server_id);
    remove_.BindText(1, type);
    remove_.Bind(3, server_id);
    data::Statement select =
        connection.Prepare("SELECT content_id, cat_id FROM content_categories WHERE server_id=?1 AND content_type=?2");
    select.Bind(1, server_id);
    select.BindText(2, type);
    while (select.Step()) {
      const std::string_view category = select.ColumnText(1);
      auto found = category_numbers_.find(category);
      if (found == category_numbers_.end()) {
        found = category_numbers_.emplace(std::string(category), static_cast<std::uint32_t>(category_numbers_.size())).first;
      }
      stored_.emplace_back(select.ColumnInt64(0), found->second);
    }
    std::sort(stored_.begin(), stored_.end());
  }

  // The first occurrence of item `id` in the list: its links become exactly `categories`.
  void Set(std::int64_t id, const std::vector<std::string>& categories) {
    const auto range = std::equal_range(stored_.begin(), stored_.end(), std::pair<std::int64_t, std::uint32_t>{id, 0},
                                        [](const auto& a, const auto& b) { return a.first < b.first; });
    if (static_cast<std::size_t>(range.second - range.first) == categories.size() && Holds(range.first, range.second, categories)) {
      return;
    }
    if (range.first != range.second) {
      remove_.Bind(2, id);
      remove_.Run();
    }
    Add(id, categories);
  }

  // A later occurrence of the same id: its links are added to those of the earlier ones.
  void Add(std::int64_t id, const std::vector<std::string>& categories) {
    for (const std::string& category : categories) {
      insert_.Bind(2, id);
      insert_.BindText(4, category);
      insert_.Run();
    }
  }

  // Removes the links of stored items that the list did not name.
  template <typename Listed>
  void RemoveUnlisted(const Listed& listed) {
    for (std::size_t i = 0; i < stored_.size(); ++i) {
      const std::int64_t id = stored_[i].first;
      if (i > 0 && stored_[i - 1].first == id) continue;
      if (listed.contains(id)) continue;
      remove_.Bind(2, id);
      remove_.Run();
    }
  }

 private:
  using Entry = std::pair<std::int64_t, std::uint32_t>;
  bool Holds(std::vector<Entry>::const_iterator begin, std::vector<Entry>::const_iterator end,
             const std::vector<std::string>& categories) const {
    for (const std::string& category : categories) {
      const auto number = category_numbers_.find(category);
      if (number == category_numbers_.end()) return false;
      bool found = false;
      for (auto it = begin; it != end && !found; ++it) found = it->second == number->second;
      if (!found) return false;
    }
    return true;
  }

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  data::Statement insert_;
  data::Statement remove_;
  std::vector<Entry> stored_;
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> category_numbers_;
};

}  // namespace

void CatalogueStore::PrepareSyncConnection(data::Connection& connection) {
  connection.Execute("PRAGMA cache_size=" + std::to_string(-kBulkCacheKib) + "; PRAGMA synchronous=NORMAL;");
}

bool CatalogueStore::IsContentType(std::string_view type) { return type == "live" || type == "vod" || type == "series"; }

CatalogueStore::CatalogueStore(const data::Database& database, host::IClock& clock) : database_(database), clock_(clock) {}

data::Connection CatalogueStore::OpenSyncConnection(std::stop_token stop) const {
  data::Connection connection = database_.Open(stop);
  PrepareSyncConnection(connection);
  connection.Execute("PRAGMA wal_autocheckpoint=0");
  return connection;
}

void CatalogueStore::Checkpoint(data::Connection& connection) { connection.Execute("PRAGMA wal_checkpoint(PASSIVE)"); }

namespace {

std::string RawMarkKey(std::int64_t server_id, std::string_view key) {
  return "sync_raw_" + std::to_string(server_id) + "_" + std::string(key);
}

// "<raw hash>;<list fingerprint>;<element count>".
std::string RawMarkText(const SyncRawMark& mark) { return mark.raw_hash + ";" + mark.hash + ";" + std::to_string(mark.count); }

}  // namespace

std::optional<SyncRawMark> CatalogueStore::RawMark(data::Connection& connection, std::int64_t server_id, std::string_view key) {
  const std::optional<std::string> text = data::ConfigStore::Get(connection, RawMarkKey(server_id, key));
  if (!text) return std::nullopt;
  const std::size_t first = text->find(';');
  const std::size_t second = first == std::string::npos ? first : text->find(';', first + 1);
  if (second == std::string::npos) return std::nullopt;
  SyncRawMark mark{text->substr(0, first), text->substr(first + 1, second - first - 1), 0};
  const std::optional<std::int64_t> count = ProviderReaders::ParseLong(std::string_view(*text).substr(second + 1));
  if (!count || *count < 0 || mark.raw_hash.empty()) return std::nullopt;
  mark.count = static_cast<std::size_t>(*count);
  // A list stored since by another way leaves a mark that no longer describes it.
  if (!IsUnchanged(connection, server_id, key, mark.hash)) return std::nullopt;
  return mark;
}

void CatalogueStore::NoteRawMark(data::Connection& connection, std::int64_t server_id, std::string_view key,
                                 const SyncRawMark& mark) {
  const std::string text = RawMarkText(mark);
  if (data::ConfigStore::Get(connection, RawMarkKey(server_id, key)) == text) return;
  data::ConfigStore::Set(connection, RawMarkKey(server_id, key), text);
}

bool CatalogueStore::IsUnchanged(std::int64_t server_id, std::string_view key, std::string_view hash, std::stop_token stop) const {
  data::Connection connection = database_.Open(stop);
  return IsUnchanged(connection, server_id, key, hash);
}

bool CatalogueStore::IsUnchanged(data::Connection& connection, std::int64_t server_id, std::string_view key,
                                 std::string_view hash) {
  const std::optional<data::Json> row =
      connection.QuerySingle("SELECT last_hash FROM sync_state WHERE server_id=@p0 AND sync_key=@p1", {server_id, key});
  if (!row) return false;
  return ProviderReaders::Str(*row, "last_hash") == hash;
}

void CatalogueStore::StoreSyncState(data::Connection& connection, std::int64_t server_id, std::string_view key,
                                    std::string_view hash) {
  connection.Execute(
      "INSERT INTO sync_state(server_id, sync_key, last_hash, last_sync) VALUES(@p0, @p1, @p2, @p3) "
      "ON CONFLICT(server_id, sync_key) DO UPDATE SET last_hash=excluded.last_hash, last_sync=excluded.last_sync",
      {server_id, key, hash, clock_.UnixSeconds()});
}

bool CatalogueStore::StoreCategories(std::int64_t server_id, std::string_view type, const SyncList& list, std::stop_token stop) {
  if (!IsContentType(type)) throw std::invalid_argument("Unknown content type: " + std::string(type));
  data::Connection connection = database_.Open(stop);
  PrepareSyncConnection(connection);
  return StoreCategories(connection, server_id, type, list, stop);
}

bool CatalogueStore::StoreCategories(data::Connection& connection, std::int64_t server_id, std::string_view type,
                                     const SyncList& list, std::stop_token stop, SearchUpkeep search) {
  if (!IsContentType(type)) throw std::invalid_argument("Unknown content type: " + std::string(type));
  const std::string key = CategoriesKey(type);
  if (IsUnchanged(connection, server_id, key, list.hash())) return false;
  if (!list.holds_elements()) throw std::logic_error("the list's elements were not kept");

  data::Transaction transaction(connection);
  connection.Execute("DELETE FROM categories WHERE server_id=@p0 AND type=@p1", {server_id, type});
  // Duplicate category ids within one list: the later entry wins, as it updates the earlier row.
  data::Statement upsert = connection.Prepare(
      "INSERT INTO categories(cat_id, server_id, type, name, num) VALUES(?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(cat_id, server_id, type) DO UPDATE SET name=excluded.name, num=excluded.num");
  upsert.Bind(2, server_id);
  upsert.BindText(3, type);
  SyncItemReader item({"category_id", "category_name", "parent_id"});
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i % kStopCheckEvery == 0) host::ThrowIfStopped(stop);
    if (!item.Read(list, i)) continue;
    upsert.BindText(1, item.Text(0));
    upsert.BindText(4, item.Text(1));
    upsert.Bind(5, ProviderReaders::ParseLong(item.Text(2)).value_or(0));
    upsert.Run();
  }
  StoreSyncState(connection, server_id, key, list.hash());
  if (search == SearchUpkeep::kKeptCurrent) SearchIndex::MarkCurrent(connection, server_id);
  host::ThrowIfStopped(stop);
  transaction.Commit();
  return true;
}

bool CatalogueStore::StoreStreams(std::int64_t server_id, std::string_view type, const SyncList& list, std::stop_token stop) {
  StreamTable::Of(type);
  data::Connection connection = database_.Open(stop);
  PrepareSyncConnection(connection);
  return StoreStreams(connection, server_id, type, list, stop);
}

bool CatalogueStore::StoreStreams(data::Connection& connection, std::int64_t server_id, std::string_view type,
                                  const SyncList& list, std::stop_token stop, SearchUpkeep search) {
  const StreamTable& table = StreamTable::Of(type);
  const std::string key = StreamsKey(type);
  const std::string prefix = "[sync] Server " + std::to_string(server_id) + ": " + std::string(type);
  if (IsUnchanged(connection, server_id, key, list.hash())) {
    host::LogLine(prefix + " unchanged (" + std::to_string(list.size()) + " items)");
    return false;
  }
  if (!list.holds_elements()) throw std::logic_error("the list's elements were not kept");

  data::Transaction transaction(connection);
  // The elements are read on a thread of their own, a few batches ahead of the writes; it starts
  // while the stored rows and links are read.
  ReadAhead<StreamRow> rows(
      [&list, reader = std::make_unique<StreamRowReader>(table, server_id), next = std::size_t{0}](StreamRow& row) mutable {
        if (next == list.size()) return false;
        reader->Read(list, next++, row);
        return true;
      },
      kStopCheckEvery);

  // What the account holds now. A fill of a table that holds nothing of any account makes the
  // table's secondary indexes once at the end instead of growing them row by row.
  StoredRows stored(connection, table, server_id);
  const bool fresh = stored.empty();
  std::vector<std::string> index_creates;
  if (fresh && list.size() >= kRebuildIndexesFrom && TableIsEmpty(connection, table.table)) {
    index_creates = DropSecondaryIndexes(connection, table.table);
  }
  StoredLinks links(connection, server_id, type);
  // A fresh fill writes its index rows in one statement at the end; otherwise new and changed
  // items get theirs as they are written.
  std::optional<SearchRows> search_rows;
  if (search == SearchUpkeep::kKeptCurrent) search_rows.emplace(connection, server_id, type);
  const bool search_per_item = search_rows && !fresh;

  data::Statement upsert = connection.Prepare(UpsertSql(table));
  StreamRow row;
  for (std::size_t i = 0; rows.Next(row); ++i) {
    if (i % kStopCheckEvery == 0) host::ThrowIfStopped(stop);
    if (!row.readable) continue;
    const StoredRows::Occurrence occurrence = stored.Note(row.id, row.digest);
    bool changed = false;
    if (!occurrence.same) {
      StreamRowReader::Bind(upsert, row);
      changed = upsert.Run() > 0;
    }
    if (search_per_item && changed) {
      if (occurrence.stored || !occurrence.first) {
        search_rows->Replace(row.id);
      } else {
        search_rows->Add(row.id);
      }
    }
    if (occurrence.first) {
      links.Set(row.id, row.categories);
    } else {
      links.Add(row.id, row.categories);
    }
  }
  links.RemoveUnlisted(stored);

  // Rows of items that are no longer listed.
  const std::vector<std::int64_t> vanished = stored.Unlisted();
  if (!vanished.empty()) {
    // The ids travel as one bound JSON array per statement, never as SQL text.
    data::Statement remove = connection.Prepare("DELETE FROM " + std::string(table.table) + " WHERE server_id=?1 AND " +
                                                std::string(table.id_column) + " IN (SELECT value FROM json_each(?2))");
    remove.Bind(1, server_id);
    for (std::size_t start = 0; start < vanished.size(); start += kDeleteChunk) {
      host::ThrowIfStopped(stop);
      std::string ids = "[";
      const std::size_t end = std::min(vanished.size(), start + kDeleteChunk);
      for (std::size_t i = start; i < end; ++i) {
        if (i > start) ids += ',';
        ids += std::to_string(vanished[i]);
        if (search_rows) search_rows->Remove(vanished[i]);
      }
      ids += ']';
      remove.BindText(2, ids);
      remove.Run();
    }
  }
  if (search_rows && fresh) search_rows->AddAll();
  for (const std::string& create : index_creates) {
    host::ThrowIfStopped(stop);
    connection.Execute(create);
  }

  StoreSyncState(connection, server_id, key, list.hash());
  if (search_rows) SearchIndex::MarkCurrent(connection, server_id);
  host::ThrowIfStopped(stop);
  transaction.Commit();
  host::LogLine(prefix + " updated (" + std::to_string(list.size()) + " items)");
  return true;
}

}  // namespace morvanta::providers
