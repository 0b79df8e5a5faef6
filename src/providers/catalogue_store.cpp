#include "providers/catalogue_store.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "data/config_store.h"
#include "host/cancellation.h"
#include "host/log.h"
#include "providers/provider_readers.h"
#include "providers/quality_groups.h"
#include "providers/search_index.h"
#include "providers/sync_item_reader.h"

namespace morvanta::providers {

namespace {

// Where the value of a column comes from.
enum class Source {
  kId,         // AsLong of the member; an item without one is passed over
  kServer,     // the account's id
  kText,       // Str of the member
  kLong,       // AsLong of the member, 0 when unreadable
  kDouble,     // AsDouble of the member
  kExtension,  // Str of the member, "mp4" when empty
  kFirst,      // the first element's Str of an array, else Str
  kQuality,    // the quality label of the channel name, NULL when it has none
  kBaseName,   // the base name of the channel name
};

struct Column {
  std::string_view name;
  Source source;
  std::string_view member;
};

struct StreamTable {
  std::string_view type;
  std::string_view table;
  std::string_view id_column;
  std::vector<Column> columns;
};

const std::array<StreamTable, 3>& StreamTables() {
  static const std::array<StreamTable, 3> kTables = {{
      {"live",
       "channels",
       "stream_id",
       {{"stream_id", Source::kId, "stream_id"},
        {"server_id", Source::kServer, ""},
        {"category_id", Source::kText, "category_id"},
        {"name", Source::kText, "name"},
        {"stream_icon", Source::kText, "stream_icon"},
        {"num", Source::kLong, "num"},
        {"epg_channel_id", Source::kText, "epg_channel_id"},
        {"added", Source::kLong, "added"},
        {"tv_archive", Source::kLong, "tv_archive"},
        {"tv_archive_duration", Source::kLong, "tv_archive_duration"},
        {"thumbnail", Source::kText, "thumbnail"},
        {"quality", Source::kQuality, "name"},
        {"base_name", Source::kBaseName, "name"}}},
      {"vod",
       "movies",
       "stream_id",
       {{"stream_id", Source::kId, "stream_id"},
        {"server_id", Source::kServer, ""},
        {"category_id", Source::kText, "category_id"},
        {"name", Source::kText, "name"},
        {"title", Source::kText, "title"},
        {"year", Source::kText, "year"},
        {"stream_icon", Source::kText, "stream_icon"},
        {"rating", Source::kDouble, "rating"},
        {"rating_5based", Source::kDouble, "rating_5based"},
        {"added", Source::kLong, "added"},
        {"container_extension", Source::kExtension, "container_extension"},
        {"plot", Source::kText, "plot"},
        {"cast", Source::kText, "cast"},
        {"director", Source::kText, "director"},
        {"genre", Source::kText, "genre"},
        {"release_date", Source::kText, "release_date"},
        {"youtube_trailer", Source::kText, "youtube_trailer"},
        {"runtime_minutes", Source::kLong, "episode_run_time"}}},
      {"series",
       "series",
       "series_id",
       {{"series_id", Source::kId, "series_id"},
        {"server_id", Source::kServer, ""},
        {"category_id", Source::kText, "category_id"},
        {"name", Source::kText, "name"},
        {"title", Source::kText, "title"},
        {"year", Source::kText, "year"},
        {"cover", Source::kText, "cover"},
        {"backdrop", Source::kFirst, "backdrop_path"},
        {"plot", Source::kText, "plot"},
        {"cast", Source::kText, "cast"},
        {"director", Source::kText, "director"},
        {"genre", Source::kText, "genre"},
        {"release_date", Source::kText, "release_date"},
        {"rating", Source::kDouble, "rating"},
        {"rating_5based", Source::kDouble, "rating_5based"},
        {"youtube_trailer", Source::kText, "youtube_trailer"},
        {"runtime_minutes", Source::kLong, "episode_run_time"},
        {"last_modified", Source::kLong, "last_modified"}}},
  }};
  return kTables;
}

const StreamTable& TableOf(std::string_view type) {
  for (const StreamTable& table : StreamTables()) {
    if (table.type == type) return table;
  }
  throw std::invalid_argument("Unknown content type: " + std::string(type));
}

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

// The member names an item reader of `table` collects; the category members come last.
struct ItemLayout {
  std::vector<std::string_view> members;
  std::vector<std::size_t> column_slot;  // per column; unused for the server id
  std::size_t category_ids_slot = 0;
  std::size_t category_id_slot = 0;
};

std::size_t SlotOf(std::vector<std::string_view>& members, std::string_view name) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i] == name) return i;
  }
  members.push_back(name);
  return members.size() - 1;
}

ItemLayout LayoutOf(const StreamTable& table) {
  ItemLayout layout;
  for (const Column& column : table.columns) {
    layout.column_slot.push_back(column.source == Source::kServer ? 0 : SlotOf(layout.members, column.member));
  }
  layout.category_ids_slot = SlotOf(layout.members, "category_ids");
  layout.category_id_slot = SlotOf(layout.members, "category_id");
  return layout;
}

// The category ids an item is linked to: the elements of a non-empty "category_ids" array, else
// "category_id"; empty texts dropped, repeats removed, first occurrence kept.
void CategoryIds(const SyncItemReader& item, const ItemLayout& layout, std::vector<std::string_view>& out) {
  out.clear();
  auto add = [&out](std::string_view id) {
    if (id.empty()) return;
    for (std::string_view seen : out) {
      if (seen == id) return;
    }
    out.push_back(id);
  };
  if (item.IsArray(layout.category_ids_slot) && !item.Elements(layout.category_ids_slot).empty()) {
    for (const std::string& id : item.Elements(layout.category_ids_slot)) add(id);
  } else {
    add(item.Text(layout.category_id_slot));
  }
}

// Binds the columns of the item now read; false when it has no readable id.
bool BindRow(data::Statement& upsert, const StreamTable& table, const ItemLayout& layout, const SyncItemReader& item,
             std::int64_t server_id, std::int64_t& id) {
  const std::optional<std::int64_t> read_id = ProviderReaders::ParseLong(item.Text(layout.column_slot[0]));
  if (!read_id) return false;
  id = *read_id;
  std::optional<ChannelName> channel_name;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    const std::size_t slot = layout.column_slot[i];
    switch (table.columns[i].source) {
      case Source::kId:
        upsert.Bind(index, id);
        break;
      case Source::kServer:
        upsert.Bind(index, server_id);
        break;
      case Source::kText:
        upsert.BindText(index, item.Text(slot));
        break;
      case Source::kLong:
        upsert.Bind(index, ProviderReaders::ParseLong(item.Text(slot)).value_or(0));
        break;
      case Source::kDouble:
        upsert.Bind(index, ProviderReaders::ParseDouble(item.Text(slot)));
        break;
      case Source::kExtension: {
        const std::string& extension = item.Text(slot);
        upsert.BindText(index, extension.empty() ? std::string_view("mp4") : std::string_view(extension));
        break;
      }
      case Source::kFirst:
        if (item.IsArray(slot)) {
          const auto& elements = item.Elements(slot);
          upsert.BindText(index, elements.empty() ? std::string_view("") : std::string_view(elements.front()));
        } else {
          upsert.BindText(index, item.Text(slot));
        }
        break;
      case Source::kQuality:
      case Source::kBaseName:
        if (!channel_name) channel_name = QualityGroups::Split(std::string_view(item.Text(slot)));
        if (table.columns[i].source == Source::kBaseName) {
          upsert.BindText(index, channel_name->base_name);
        } else if (channel_name->quality) {
          upsert.BindText(index, *channel_name->quality);
        } else {
          upsert.BindNull(index);
        }
        break;
    }
  }
  return true;
}

constexpr std::size_t kStopCheckEvery = 256;

// Ids of the account's rows in `table`, ascending.
std::vector<std::int64_t> HeldIds(data::Connection& connection, const StreamTable& table, std::int64_t server_id) {
  std::vector<std::int64_t> ids;
  data::Statement select = connection.Prepare("SELECT " + std::string(table.id_column) + " FROM " + std::string(table.table) +
                                              " WHERE server_id=?1");
  select.Bind(1, server_id);
  while (select.Step()) ids.push_back(select.ColumnInt64(0));
  std::sort(ids.begin(), ids.end());
  return ids;
}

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
  void Set(std::int64_t id, const std::vector<std::string_view>& categories) {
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
  void Add(std::int64_t id, const std::vector<std::string_view>& categories) {
    for (std::string_view category : categories) {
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
             const std::vector<std::string_view>& categories) const {
    for (std::string_view category : categories) {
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
  TableOf(type);
  data::Connection connection = database_.Open(stop);
  PrepareSyncConnection(connection);
  return StoreStreams(connection, server_id, type, list, stop);
}

bool CatalogueStore::StoreStreams(data::Connection& connection, std::int64_t server_id, std::string_view type,
                                  const SyncList& list, std::stop_token stop, SearchUpkeep search) {
  const StreamTable& table = TableOf(type);
  const std::string key = StreamsKey(type);
  const std::string prefix = "[sync] Server " + std::to_string(server_id) + ": " + std::string(type);
  if (IsUnchanged(connection, server_id, key, list.hash())) {
    host::LogLine(prefix + " unchanged (" + std::to_string(list.size()) + " items)");
    return false;
  }
  if (!list.holds_elements()) throw std::logic_error("the list's elements were not kept");

  data::Transaction transaction(connection);

  // What the account holds now. A fill of a table that holds nothing of any account makes the
  // table's secondary indexes once at the end instead of growing them row by row.
  const std::vector<std::int64_t> held = HeldIds(connection, table, server_id);
  const bool fresh = held.empty();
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

  const ItemLayout layout = LayoutOf(table);
  data::Statement upsert = connection.Prepare(UpsertSql(table));
  SyncItemReader item(layout.members);
  std::unordered_set<std::int64_t> written;
  // Reserved for a real catalogue's count, not for whatever count a list of tiny elements claims.
  written.reserve(std::min<std::size_t>(list.size(), 1u << 20));
  std::vector<std::string_view> category_ids;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i % kStopCheckEvery == 0) host::ThrowIfStopped(stop);
    if (!item.Read(list, i)) continue;
    std::int64_t id = 0;
    if (!BindRow(upsert, table, layout, item, server_id, id)) continue;
    const bool changed = upsert.Run() > 0;
    const bool first = written.insert(id).second;
    const bool existed = !first || std::binary_search(held.begin(), held.end(), id);
    if (search_per_item && changed) {
      if (existed) {
        search_rows->Replace(id);
      } else {
        search_rows->Add(id);
      }
    }
    CategoryIds(item, layout, category_ids);
    if (first) {
      links.Set(id, category_ids);
    } else {
      links.Add(id, category_ids);
    }
  }
  links.RemoveUnlisted(written);

  // Rows of items that are no longer listed.
  std::vector<std::int64_t> vanished;
  for (std::int64_t id : held) {
    if (!written.contains(id)) vanished.push_back(id);
  }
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
