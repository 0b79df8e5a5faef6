#pragma once
// The rows the item lists of a sync turn into: for each element of a list of live channels, films
// or series, the value of every column of its table as the sync stores it, the categories it is
// linked to, and a digest of the values that can be compared with the digest of a stored row, so
// that a row that would be written with the values it already holds is not written at all.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data/database.h"
#include "providers/sync_item_reader.h"
#include "providers/sync_list.h"

namespace morvanta::providers {

// Where the value of a column comes from.
enum class ColumnSource {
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

struct StreamColumn {
  std::string_view name;
  ColumnSource source;
  std::string_view member;
};

// The table of one content type: the first column is the provider's id, the second the account.
struct StreamTable {
  std::string_view type;
  std::string_view table;
  std::string_view id_column;
  std::vector<StreamColumn> columns;

  // The table of "live", "vod" or "series"; throws std::invalid_argument for another type.
  static const StreamTable& Of(std::string_view type);
  // The quoted column names joined by ", ".
  std::string ColumnList() const;
};

// One column's value as the sync binds it.
struct ColumnValue {
  enum class Kind : std::uint8_t { kNull, kInteger, kReal, kText };
  Kind kind = Kind::kNull;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;
};

// One list element read for storing.
struct StreamRow {
  bool readable = false;             // an object with a readable id; nothing else is set otherwise
  std::int64_t id = 0;
  std::vector<ColumnValue> values;   // one per column of the table, in its order
  std::vector<std::string> categories;  // the category ids it is linked to, each once, in order
  std::uint64_t digest = 0;          // RowDigest of the values
};

// A 64-bit digest of a row's values, kind by kind and byte by byte. Two rows of equal digests
// hold, but for a chance of about 2^-64, values of the same kinds and the same bytes, so storing
// one over the other changes nothing (the list fingerprint that tells a changed list from an
// unchanged one is as long).
class RowDigest {
 public:
  void AddNull();
  void Add(std::int64_t value);
  void Add(double value);
  void AddText(std::string_view text);
  std::uint64_t Value() const;

  // The digest of the current row of `row`, whose first `columns` columns are a stream table's
  // in its order (a SELECT of StreamTable::ColumnList): equal to the digest of the values that
  // were stored, as long as each kept its kind (which the tables' column types ensure).
  static std::uint64_t OfStored(const data::Statement& row, int columns);

 private:
  void Mix(std::uint64_t word);
  std::uint64_t state_ = 0x243f6a8885a308d3ULL;
};

// Reads list elements into StreamRows for one table and account.
class StreamRowReader {
 public:
  StreamRowReader(const StreamTable& table, std::int64_t server_id);

  // Reads element `index` of `list` into `row`, reusing its storage.
  void Read(const SyncList& list, std::size_t index, StreamRow& row);

  // Binds the values of `row` to the parameters 1… of `statement`, in column order.
  static void Bind(data::Statement& statement, const StreamRow& row);

 private:
  struct Layout {
    std::vector<std::string_view> members;
    std::vector<std::size_t> column_slot;  // per column; unused for the account
    std::size_t category_ids_slot = 0;
    std::size_t category_id_slot = 0;
  };
  static Layout LayoutOf(const StreamTable& table);
  void ReadCategories(StreamRow& row) const;

  const StreamTable& table_;
  std::int64_t server_id_;
  Layout layout_;
  SyncItemReader item_;
};

}  // namespace morvanta::providers
