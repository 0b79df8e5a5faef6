/*
 * Maps provider list elements to table rows and computes digests that tell whether a stored row
 * already holds the same values. A StreamTable fixes the column order, and that one order drives
 * the SELECT list, the reading of values, the digest and the parameter numbers. StreamRowReader
 * fills a StreamRow and digests it in the same pass; RowDigest::OfStored does the same for a row
 * read back from the database. The two digests are comparable only while both sides feed the same
 * kinds in the same order.
 */
#include "providers/stream_rows.h"

#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "providers/provider_readers.h"
#include "providers/quality_groups.h"

namespace morvanta::providers {

// The tables are built once, on first use, and live until the program ends, so callers may keep
// the returned reference, as StreamRowReader does. A column's name and its provider member can
// differ: `runtime_minutes` is read from "episode_run_time", and both `quality` and `base_name`
// come from "name". The id must stay first, because Read takes the item's id from column 0.
const StreamTable& StreamTable::Of(std::string_view type) {
  using S = ColumnSource;
  static const std::array<StreamTable, 3> kTables = {{
      {"live",
       "channels",
       "stream_id",
       {{"stream_id", S::kId, "stream_id"},
        {"server_id", S::kServer, ""},
        {"category_id", S::kText, "category_id"},
        {"name", S::kText, "name"},
        {"stream_icon", S::kText, "stream_icon"},
        {"num", S::kLong, "num"},
        {"epg_channel_id", S::kText, "epg_channel_id"},
        {"added", S::kLong, "added"},
        {"tv_archive", S::kLong, "tv_archive"},
        {"tv_archive_duration", S::kLong, "tv_archive_duration"},
        {"thumbnail", S::kText, "thumbnail"},
        {"quality", S::kQuality, "name"},
        {"base_name", S::kBaseName, "name"}}},
      {"vod",
       "movies",
       "stream_id",
       {{"stream_id", S::kId, "stream_id"},
        {"server_id", S::kServer, ""},
        {"category_id", S::kText, "category_id"},
        {"name", S::kText, "name"},
        {"title", S::kText, "title"},
        {"year", S::kText, "year"},
        {"stream_icon", S::kText, "stream_icon"},
        {"rating", S::kDouble, "rating"},
        {"rating_5based", S::kDouble, "rating_5based"},
        {"added", S::kLong, "added"},
        {"container_extension", S::kExtension, "container_extension"},
        {"plot", S::kText, "plot"},
        {"cast", S::kText, "cast"},
        {"director", S::kText, "director"},
        {"genre", S::kText, "genre"},
        {"release_date", S::kText, "release_date"},
        {"youtube_trailer", S::kText, "youtube_trailer"},
        {"runtime_minutes", S::kLong, "episode_run_time"}}},
      {"series",
       "series",
       "series_id",
       {{"series_id", S::kId, "series_id"},
        {"server_id", S::kServer, ""},
        {"category_id", S::kText, "category_id"},
        {"name", S::kText, "name"},
        {"title", S::kText, "title"},
        {"year", S::kText, "year"},
        {"cover", S::kText, "cover"},
        {"backdrop", S::kFirst, "backdrop_path"},
        {"plot", S::kText, "plot"},
        {"cast", S::kText, "cast"},
        {"director", S::kText, "director"},
        {"genre", S::kText, "genre"},
        {"release_date", S::kText, "release_date"},
        {"rating", S::kDouble, "rating"},
        {"rating_5based", S::kDouble, "rating_5based"},
        {"youtube_trailer", S::kText, "youtube_trailer"},
        {"runtime_minutes", S::kLong, "episode_run_time"},
        {"last_modified", S::kLong, "last_modified"}}},
  }};
  for (const StreamTable& table : kTables) {
    if (table.type == type) return table;
  }
  throw std::invalid_argument("Unknown content type: " + std::string(type));
}

std::string StreamTable::ColumnList() const {
  std::string list;
  for (const StreamColumn& column : columns) {
    if (!list.empty()) list += ", ";
    // Quoting is needed because some names, such as "cast", are SQL keywords.
    list += "\"" + std::string(column.name) + "\"";
  }
  return list;
}

// ---- RowDigest ----

namespace {

// The high and low halves of the 128-bit product, folded.
std::uint64_t Fold(std::uint64_t a, std::uint64_t b) {
  // One factor is widened before multiplying; otherwise the upper half would be lost. For 2^63 and
  // 4 the product is 2^65: the low half is 0, the high half 2, and the result 2.
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

constexpr std::uint64_t kStateKey = 0xa0761d6478bd642fULL;
constexpr std::uint64_t kWordKey = 0xe7037ed1a0b428dbULL;
constexpr std::uint64_t kFinalKey = 0x8ebc6af09c88c6e3ULL;

// A value's kind and, for a text, its length, in one word ahead of its bytes, so that no two
// sequences of values feed the same words.
std::uint64_t Tag(ColumnValue::Kind kind, std::uint64_t length = 0) {
  // The shift binds tighter than "^", so the kind fills the top byte and the length the bits
  // below. A text of 3 bytes gives 0x0300000000000003.
  return static_cast<std::uint64_t>(kind) << 56 ^ length;
}

}  // namespace

// Each step starts from the state the previous one left, so the order of the words counts as well
// as their content.
void RowDigest::Mix(std::uint64_t word) { state_ = Fold(state_ ^ kStateKey, word ^ kWordKey); }

void RowDigest::AddNull() { Mix(Tag(ColumnValue::Kind::kNull)); }

void RowDigest::Add(std::int64_t value) {
  Mix(Tag(ColumnValue::Kind::kInteger));
  Mix(static_cast<std::uint64_t>(value));
}

void RowDigest::Add(double value) {
  Mix(Tag(ColumnValue::Kind::kReal));
  // The bits are compared, not the numeric value: 0.0 and -0.0 give different digests.
  Mix(std::bit_cast<std::uint64_t>(value));
}

void RowDigest::AddText(std::string_view text) {
  Mix(Tag(ColumnValue::Kind::kText, text.size()));
  std::size_t at = 0;
  // Whole words are copied with memcpy because the text need not be aligned for 64-bit reads. They
  // are taken in the machine's byte order, so digests compare only between machines that share it.
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    Mix(word);
  }
  // The rest is padded with zero bytes: 11 bytes feed one full word and one holding 3 bytes and 5
  // zeros. The length in the tag keeps a text apart from the same text followed by real zero
  // bytes.
  if (at < text.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + at, text.size() - at);
    Mix(word);
  }
}

// The closing round works on a copy of the state, so reading the value does not disturb a digest
// that is still being fed.
std::uint64_t RowDigest::Value() const { return Fold(state_ ^ kFinalKey, kStateKey); }

// Must feed values exactly as StreamRowReader::Read does, or unchanged rows would look changed.
// Columns from `columns` onwards are ignored, so a SELECT may carry further ones behind the
// table's own.
std::uint64_t RowDigest::OfStored(const data::Statement& row, int columns) {
  RowDigest digest;
  for (int i = 0; i < columns; ++i) {
    switch (row.Kind(i)) {
      case data::ColumnKind::kInteger:
        digest.Add(row.ColumnInt64(i));
        break;
      case data::ColumnKind::kReal:
        digest.Add(row.ColumnDouble(i));
        break;
      case data::ColumnKind::kText:
        digest.AddText(row.ColumnText(i));
        break;
      case data::ColumnKind::kNull:
        digest.AddNull();
        break;
      default:
        // A blob is never bound by the sync: a digest no row of values gives.
        digest.Mix(~0ULL);
        break;
    }
  }
  return digest.Value();
}

// ---- StreamRowReader ----

namespace {

// Gives a member one slot however many columns use it. The views are stored as they are, so the
// names must outlive the layout; here they are string literals.
std::size_t SlotOf(std::vector<std::string_view>& members, std::string_view name) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i] == name) return i;
  }
  members.push_back(name);
  return members.size() - 1;
}

// Assigning keeps the string's buffer for the next element. The other fields keep old contents, so
// a value must be read through its kind.
void SetText(ColumnValue& value, std::string_view text) {
  value.kind = ColumnValue::Kind::kText;
  value.text.assign(text);
}

void SetInteger(ColumnValue& value, std::int64_t number) {
  value.kind = ColumnValue::Kind::kInteger;
  value.integer = number;
}

}  // namespace

StreamRowReader::Layout StreamRowReader::LayoutOf(const StreamTable& table) {
  Layout layout;
  for (const StreamColumn& column : table.columns) {
    // For "live", "stream_id" gets slot 0, "category_id" 1 and "name" 2, which `quality` and
    // `base_name` then share. The account has no member; its 0 is a placeholder that keeps this
    // list parallel to the columns.
    layout.column_slot.push_back(column.source == ColumnSource::kServer ? 0 : SlotOf(layout.members, column.member));
  }
  layout.category_ids_slot = SlotOf(layout.members, "category_ids");
  layout.category_id_slot = SlotOf(layout.members, "category_id");
  return layout;
}

// `layout_` must be declared before `item_`, since members are initialised in declaration order
// and `item_` is built from the layout's names.
StreamRowReader::StreamRowReader(const StreamTable& table, std::int64_t server_id)
    : table_(table), server_id_(server_id), layout_(LayoutOf(table)), item_(layout_.members) {}

void StreamRowReader::Read(const SyncList& list, std::size_t index, StreamRow& row) {
  // Cleared before any early return: the row is reused, so after a failed read it still holds the
  // previous element's id, values and categories, and this flag alone marks them as stale.
  row.readable = false;
  if (!item_.Read(list, index)) return;
  const std::optional<std::int64_t> id = ProviderReaders::ParseLong(item_.Text(layout_.column_slot[0]));
  if (!id) return;
  row.readable = true;
  row.id = *id;
  row.values.resize(table_.columns.size());
  std::optional<ChannelName> channel_name;
  RowDigest digest;
  for (std::size_t i = 0; i < table_.columns.size(); ++i) {
    ColumnValue& value = row.values[i];
    const std::string& text = item_.Text(layout_.column_slot[i]);
    switch (table_.columns[i].source) {
      case ColumnSource::kId:
        SetInteger(value, *id);
        break;
      case ColumnSource::kServer:
        SetInteger(value, server_id_);
        break;
      case ColumnSource::kText:
        SetText(value, text);
        break;
      case ColumnSource::kLong:
        SetInteger(value, ProviderReaders::ParseLong(text).value_or(0));
        break;
      case ColumnSource::kDouble:
        value.kind = ColumnValue::Kind::kReal;
        value.real = ProviderReaders::ParseDouble(text);
        break;
      case ColumnSource::kExtension:
        SetText(value, text.empty() ? std::string_view("mp4") : std::string_view(text));
        break;
      case ColumnSource::kFirst:
        // An empty array gives an empty text, not NULL.
        if (item_.IsArray(layout_.column_slot[i])) {
          const auto& elements = item_.Elements(layout_.column_slot[i]);
          SetText(value, elements.empty() ? std::string_view("") : std::string_view(elements.front()));
        } else {
          SetText(value, text);
        }
        break;
      case ColumnSource::kQuality:
      case ColumnSource::kBaseName:
        // The name is split once per row and serves both columns, whichever comes first.
        if (!channel_name) channel_name = QualityGroups::Split(std::string_view(text));
        if (table_.columns[i].source == ColumnSource::kBaseName) {
          SetText(value, channel_name->base_name);
        } else if (channel_name->quality) {
          SetText(value, *channel_name->quality);
        } else {
          value.kind = ColumnValue::Kind::kNull;
        }
        break;
    }
    // Digested by the kind just set, so a missing quality counts as NULL and differs from an empty
    // text.
    switch (value.kind) {
      case ColumnValue::Kind::kNull: digest.AddNull(); break;
      case ColumnValue::Kind::kInteger: digest.Add(value.integer); break;
      case ColumnValue::Kind::kReal: digest.Add(value.real); break;
      case ColumnValue::Kind::kText: digest.AddText(value.text); break;
    }
  }
  row.digest = digest.Value();
  // Categories are not part of the digest. If "category_ids" changes while "category_id" stays,
  // the digest can stay equal, so the links need a comparison of their own.
  ReadCategories(row);
}

// The elements of a non-empty "category_ids" array, else "category_id"; empty texts dropped,
// repeats removed, first occurrence kept.
void StreamRowReader::ReadCategories(StreamRow& row) const {
  // Counts the entries valid for this element; those behind it are leftovers whose strings get
  // reused. With three old entries and the ids "5", "", "5", "7", the first two are overwritten
  // with "5" and "7", and the final resize drops the third.
  std::size_t count = 0;
  auto add = [&row, &count](std::string_view id) {
    if (id.empty()) return;
    for (std::size_t i = 0; i < count; ++i) {
      if (row.categories[i] == id) return;
    }
    if (count == row.categories.size()) row.categories.emplace_back();
    row.categories[count++].assign(id);
  };
  // The choice depends on the array having elements, not on their content: an array of empty texts
  // yields no categories and does not fall back to "category_id".
  if (item_.IsArray(layout_.category_ids_slot) && !item_.Elements(layout_.category_ids_slot).empty()) {
    for (const std::string& id : item_.Elements(layout_.category_ids_slot)) add(id);
  } else {
    add(item_.Text(layout_.category_id_slot));
  }
  row.categories.resize(count);
}

// Call it only for a readable row, as otherwise the previous element's values would be bound.
// SQLite numbers parameters from 1, hence the shift by one from the column index.
void StreamRowReader::Bind(data::Statement& statement, const StreamRow& row) {
  for (std::size_t i = 0; i < row.values.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    const ColumnValue& value = row.values[i];
    switch (value.kind) {
      case ColumnValue::Kind::kNull: statement.BindNull(index); break;
      case ColumnValue::Kind::kInteger: statement.Bind(index, value.integer); break;
      case ColumnValue::Kind::kReal: statement.Bind(index, value.real); break;
      case ColumnValue::Kind::kText: statement.BindText(index, value.text); break;
    }
  }
}

}  // namespace morvanta::providers
