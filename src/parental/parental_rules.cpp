/*
 * Decides from sets held in memory whether a catalogue row is blocked, and builds part of those
 * sets from the database. Category keys are split and grouped into bounded queries, and the item
 * ids found are packed into ContentKeys and sealed for fast lookup. A row is reduced to RowFields,
 * then tested by category, by item and, for a child, by age rating; Filter applies that test to a
 * reply, while BlocksPlayback first fetches the stored row. The database is opened only for
 * loading, linked content and playback checks, so filtering a reply costs no query.
 */
#include "parental/parental_rules.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <tuple>

#include "parental/parental_store.h"
#include "parental/pending_rules.h"

namespace morvanta::parental {
namespace {

// The order is part of the stored data: ContentKeyOf keeps a type as its index here, and RowType
// takes "vod" and "series" by position 0 and 1.
constexpr std::array<std::string_view, 3> kCatalogueTypes = {"vod", "series", "live"};

struct CatalogueTable {
  std::string_view type, table, id_column;
};
// ItemOf pastes these table and column names into its SQL, so they must stay constants and never
// come from a request.
constexpr std::array<CatalogueTable, 3> kCatalogueTables = {{
    {"vod", "movies", "stream_id"},
    {"series", "series", "series_id"},
    {"live", "channels", "stream_id"},
}};

// Category ids per linked-content statement, far below SQLite's parameter limit.
constexpr std::size_t kKeysPerStatement = 500;

// Plain decimal as CategoryKey writes it, a sign allowed.
std::optional<std::int64_t> DecimalOf(std::string_view number) {
  if (number.empty()) return std::nullopt;
  std::size_t i = number[0] == '-' || number[0] == '+' ? 1 : 0;
  if (i == number.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < number.size(); ++i) {
    if (number[i] < '0' || number[i] > '9') return std::nullopt;
    // Tested before multiplying, so the value can't overflow. The magnitude stays within
    // INT64_MAX, which also makes the negation at the end safe from overflow.
    if (value > (INT64_MAX - (number[i] - '0')) / 10) return std::nullopt;
    value = value * 10 + (number[i] - '0');
  }
  return number[0] == '-' ? -value : value;
}

// The pointer refers into `row` and is good only while that row lives unchanged. A missing member
// gives null, which Integer, Text and their callers take as "not carried".
const Json* Member(const Json& row, const char* name) {
  const auto it = row.find(name);
  return it == row.end() ? nullptr : &*it;
}

}  // namespace

// Finds or creates the single group of this provider and type. The reference is good only until
// the next call that creates a group, since growing the vector moves the groups. The set counts as
// unsealed from here on, even if the caller adds nothing.
std::vector<std::int64_t>& ParentalRules::ContentKeys::Ids(std::int64_t server_id, std::uint8_t type) {
  sealed_ = false;
  for (Group& group : groups_) {
    if (group.server_id == server_id && group.type == type) return group.ids;
  }
  return groups_.push_back({server_id, type, {}}), groups_.back().ids;
}

void ParentalRules::ContentKeys::Seal() {
  for (Group& group : groups_) {
    // Nothing was added since the last seal, so bits already built stay as they are.
    if (group.ids.empty()) continue;
    if (!group.bits.empty()) {  // sealed before: the earlier ids join the new ones
      for (std::size_t word = 0; word < group.bits.size(); ++word) {
        // `rest &= rest - 1` clears the lowest set bit, so the loop runs once per stored id. With
        // first = 100, bit 2 of word 1 gives back 100 + 64 + 2 = 166.
        for (std::uint64_t rest = group.bits[word]; rest != 0; rest &= rest - 1) {
          group.ids.push_back(group.first + static_cast<std::int64_t>(word * 64 + std::countr_zero(rest)));
        }
      }
      // Non-empty bits are how `contains` recognises the bit form, so they must go in case the
      // merged ids now end up as a sorted array.
      group.bits.clear();
    }
    const auto [low, high] = std::minmax_element(group.ids.begin(), group.ids.end());
    // Subtracting as unsigned keeps the distance right even between a very negative and a very
    // large id, where signed arithmetic would overflow.
    const std::uint64_t span = static_cast<std::uint64_t>(*high) - static_cast<std::uint64_t>(*low);
    // The range needs span / 64 + 1 words. Ids 100, 101 and 164 span 64, so 1 < 3 and two words
    // hold them, 164 being bit 0 of the second. Ids 1 and 1000 span 999, and 15 is not below 2, so
    // they become an array.
    if (span / 64 < group.ids.size()) {
      // No more words than ids: the bits take less room than the array and need no sorting.
      group.first = *low;
      group.bits.assign(span / 64 + 1, 0);
      for (const std::int64_t id : group.ids) {
        const std::uint64_t at = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(group.first);
        group.bits[at / 64] |= std::uint64_t{1} << (at % 64);
      }
      // Counted from the bits rather than the ids, because a repeated id sets the same bit twice
      // and must count once.
      group.count = 0;
      for (const std::uint64_t word : group.bits) group.count += static_cast<std::size_t>(std::popcount(word));
      group.ids = {};
    } else {
      std::sort(group.ids.begin(), group.ids.end());
      group.ids.erase(std::unique(group.ids.begin(), group.ids.end()), group.ids.end());
      group.count = group.ids.size();
    }
  }
  sealed_ = true;
}

// Works sealed or not. There is one group per provider and type, so the first match settles the
// answer.
bool ParentalRules::ContentKeys::contains(const ContentKeyValue& key) const {
  for (const Group& group : groups_) {
    if (group.server_id != key.server_id || group.type != key.type) continue;
    if (!group.bits.empty()) {
      const std::uint64_t at = static_cast<std::uint64_t>(key.id) - static_cast<std::uint64_t>(group.first);
      // An id below `first` wraps round to a huge offset, so this one bound rejects ids on both
      // sides of the range. With first = 100, id 99 becomes 2^64 - 1.
      if (at / 64 < group.bits.size() && (group.bits[at / 64] >> (at % 64) & 1) != 0) return true;
    }
    // Ids added since the last seal sit unsorted at the end of the array, where a binary search
    // could miss them.
    if (!sealed_) return std::find(group.ids.begin(), group.ids.end(), key.id) != group.ids.end();
    return std::binary_search(group.ids.begin(), group.ids.end(), key.id);
  }
  return false;
}

// Takes both forms of each group, since an unsealed group of `other` may hold older ids as bits
// and newer ones in the array.
void ParentalRules::ContentKeys::Add(const ContentKeys& other) {
  for (const Group& group : other.groups_) {
    std::vector<std::int64_t>& ids = Ids(group.server_id, group.type);
    ids.insert(ids.end(), group.ids.begin(), group.ids.end());
    for (std::size_t word = 0; word < group.bits.size(); ++word) {
      for (std::uint64_t rest = group.bits[word]; rest != 0; rest &= rest - 1) {
        ids.push_back(group.first + static_cast<std::int64_t>(word * 64 + std::countr_zero(rest)));
      }
    }
  }
}

// Exact once sealed. Before that, repeats are counted too, but zero still means that the set is
// empty.
std::size_t ParentalRules::ContentKeys::size() const {
  std::size_t total = 0;
  for (const Group& group : groups_) total += sealed_ ? group.count : group.count + group.ids.size();
  return total;
}

RowFields RowFields::Of(const Json& row, bool with_ratings) {
  RowFields fields;
  if (!row.is_object()) return fields;
  fields.type = ParentalRules::Text(Member(row, "type"));
  // The second name is tried when the first is absent or not a string. An empty string counts as
  // present, so it stops the search; the same holds for the category below.
  if (!fields.type) fields.type = ParentalRules::Text(Member(row, "content_type"));
  fields.server_id = ParentalRules::Integer(Member(row, "server_id"));
  fields.category = ParentalRules::Text(Member(row, "category_id"));
  if (!fields.category) fields.category = ParentalRules::Text(Member(row, "cat_id"));
  fields.id = ParentalRules::Integer(Member(row, "stream_id"));
  if (!fields.id) fields.id = ParentalRules::Integer(Member(row, "series_id"));
  if (!fields.id) fields.id = ParentalRules::Integer(Member(row, "content_id"));
  // Ratings matter only for a child, so other callers skip copying up to five texts per row.
  if (with_ratings) {
    fields.rated = RatedTexts{ContentRating::Text(Member(row, "age_rating")), ContentRating::Text(Member(row, "age")),
                              ContentRating::Text(Member(row, "genre")), ContentRating::Text(Member(row, "name")),
                              ContentRating::Text(Member(row, "title")), std::nullopt};
  }
  return fields;
}

const std::shared_ptr<const ParentalRules>& ParentalRules::Unrestricted() {
  // A function-local static is initialised once even when several threads arrive together, and
  // every caller then shares the same object.
  static const std::shared_ptr<const ParentalRules> unrestricted = std::make_shared<const ParentalRules>(false, 18);
  return unrestricted;
}

data::Connection ParentalRules::OpenMapped(const data::Database& db, std::stop_token stop) {
  auto connection = db.Open(std::move(stop));
  // Lets SQLite map up to 256 MiB of the file. The setting belongs to this connection alone, so it
  // has to be made on each one opened.
  connection.Execute("PRAGMA mmap_size = 268435456");
  return connection;
}

std::shared_ptr<const ParentalRules> ParentalRules::Load(const data::Database& db, std::stop_token stop) {
  return PendingRules::Read(db, std::move(stop)).Get();
}

void ParentalRules::AddLinkedContent(const data::Database& db, const std::vector<std::string>& category_keys,
                                     ContentKeys& into, std::stop_token stop) {
  // Returns before a connection is opened. `into` is left as it came, not sealed.
  if (category_keys.empty()) return;
  auto connection = OpenMapped(db, std::move(stop));
  AddLinkedContent(connection, std::vector<std::string_view>(category_keys.begin(), category_keys.end()), into);
}

void ParentalRules::AddLinkedContent(data::Connection& connection, const std::vector<std::string_view>& category_keys,
                                     ContentKeys& into) {
  // The texts are views into the caller's keys, which must therefore outlive the whole call.
  struct Parsed {
    std::int64_t server_id;
    std::string_view type, cat_id;
  };
  std::vector<Parsed> parsed;
  parsed.reserve(category_keys.size());
  for (const std::string_view text : category_keys) {
    const std::size_t first = text.find('|');
    if (first == std::string_view::npos) continue;
    // Only the first two bars split the key, so the category id keeps its own: "3|vod|12|a" gives
    // server 3, type "vod" and category "12|a".
    const std::size_t second = text.find('|', first + 1);
    if (second == std::string_view::npos) continue;
    const auto server = DecimalOf(text.substr(0, first));
    if (!server) continue;
    parsed.push_back({*server, text.substr(first + 1, second - first - 1), text.substr(second + 1)});
  }
  if (parsed.empty()) return;

  // One statement per provider and type and up to kKeysPerStatement category ids: an IN list adds
  // no expression depth, and the item's type and provider come from the group.
  std::sort(parsed.begin(), parsed.end(), [](const Parsed& x, const Parsed& y) {
    return std::tie(x.server_id, x.type) < std::tie(y.server_id, y.type);
  });
  for (std::size_t begin = 0; begin < parsed.size();) {
    std::size_t end = begin;
    // The first key always matches itself, so each round moves forward. 1200 keys of one group
    // make batches of 500, 500 and 200.
    while (end < parsed.size() && end - begin < kKeysPerStatement && parsed[end].server_id == parsed[begin].server_id &&
           parsed[end].type == parsed[begin].type) {
      ++end;
    }
    // The id 0 is a filler: only the server and the type index are used. A type outside the
    // catalogue gives none, and its batch is passed over without a query.
    const auto kind = ContentKeyOf(parsed[begin].type, 0, parsed[begin].server_id);
    if (kind) {
      std::string sql = "SELECT content_id FROM content_categories WHERE server_id = ? AND content_type = ? AND cat_id IN (";
      for (std::size_t i = begin; i < end; ++i) sql += i == begin ? "?" : ",?";
      sql += ")";
      auto statement = connection.Prepare(sql);
      statement.Bind(1, parsed[begin].server_id);
      statement.BindText(2, parsed[begin].type);
      // Parameters count from 1, and the server and type take the first two, so category ids start
      // at 3.
      for (std::size_t i = begin; i < end; ++i) statement.BindText(static_cast<int>(i - begin) + 3, parsed[i].cat_id);
      // Fetched once per batch; the reference holds because no other group is created while the
      // rows are read. Items found under several categories are added repeatedly and reduced to
      // one by Seal.
      std::vector<std::int64_t>& ids = into.Ids(kind->server_id, kind->type);
      while (statement.Step()) ids.push_back(statement.ColumnInt64(0));
    }
    begin = end;
  }
  into.Seal();
}

bool ParentalRules::HoldsCategory(std::int64_t server_id, std::string_view type, std::string_view cat_id) const {
  if (locked_categories_.empty() && rated_out_categories_.empty()) return false;
  // The key is built on the stack for the usual short ids.
  char buffer[128];
  // 22 is the longest 64-bit number, 20 characters with its sign, plus the two bars. Type and
  // category id may thus share up to 106 characters before the key moves to the heap.
  if (type.size() + cat_id.size() + 22 > sizeof buffer) {
    const std::string key = CategoryKey(server_id, type, cat_id);
    return locked_categories_.contains(key) || rated_out_categories_.contains(key);
  }
  // The bytes must match what CategoryKey writes, or the lookup silently finds nothing. The sets
  // accept a view as it is, so no string is built for each row.
  char* out = std::to_chars(buffer, buffer + 20, server_id).ptr;
  *out++ = '|';
  out = std::copy(type.begin(), type.end(), out);
  *out++ = '|';
  out = std::copy(cat_id.begin(), cat_id.end(), out);
  const std::string_view key(buffer, static_cast<std::size_t>(out - buffer));
  return locked_categories_.contains(key) || rated_out_categories_.contains(key);
}

bool ParentalRules::Blocks(const RowFields& row, std::optional<std::string_view> fallback_type,
                           std::optional<std::int64_t> fallback_server) const {
  std::optional<std::string_view> type = RowType(row.type);
  // The fallback also applies when the row names a type that RowType doesn't know. It is used
  // unmapped, so it should already be a catalogue type: "movie" would match no content key.
  if (!type) type = fallback_type;
  // With no type at all the row passes, even for a child, as neither its keys nor its rating is
  // examined.
  if (!type) return false;
  const std::optional<std::int64_t> server = row.server_id ? row.server_id : fallback_server;
  // Category and item tests need a server. A row without one, and with no fallback, skips them,
  // but a child's row still reaches the rating test at the end.
  if (server && row.category && !row.category->empty() && HoldsCategory(*server, *type, *row.category)) return true;
  std::optional<ContentKeyValue> content;
  if (server && row.id) content = ContentKeyOf(*type, *row.id, *server);
  if (content && linked_content_.contains(*content)) return true;
  // An adult is held only by the category and linked-item tests above. This is also why RowFields
  // may leave the ratings unread for an adult.
  if (!is_child_) return false;
  if (content && rated_out_content_.contains(*content)) return true;
  return !ContentRating::Allows(age_limit_, ContentRating::Required(row.rated));
}

bool ParentalRules::Blocks(const Json& row, std::optional<std::string_view> fallback_type,
                           std::optional<std::int64_t> fallback_server) const {
  // Ratings are read exactly when the other overload will look at them; passing false for a child
  // would make rows appear unrated.
  return Blocks(RowFields::Of(row, is_child_), fallback_type, fallback_server);
}

Json ParentalRules::Filter(const Json& reply, std::optional<std::string_view> fallback_type,
                           std::optional<std::int64_t> fallback_server) const {
  if (reply.is_array()) {
    Json kept = Json::array();
    for (const Json& element : reply) {
      // Elements that aren't objects, such as plain numbers or nested arrays, are kept without
      // being tested.
      if (element.is_object() && Blocks(element, fallback_type, fallback_server)) continue;
      kept.push_back(element);
    }
    return kept;
  }
  if (reply.is_object() && Blocks(reply, fallback_type, fallback_server)) return Json::object();
  return reply;
}

bool ParentalRules::BlocksPlayback(const data::Database& db, const PlaybackTarget& target, std::stop_token stop) const {
  // Ends before the database is opened, so unrestricted profiles pay nothing here.
  if (!Restricted()) return false;
  auto connection = db.Open(std::move(stop));
  bool unknown_episode = false;
  const auto item = ItemOf(connection, target, unknown_episode);
  // Must come before the `item` test: an unknown episode also yields no item, and would otherwise
  // be let through.
  if (unknown_episode) return true;
  if (!item) return false;
  return Blocks(item->row, item->type, target.server_id);
}

std::optional<ParentalRules::CatalogueItem> ParentalRules::ItemOf(data::Connection& connection,
                                                                  const PlaybackTarget& target, bool& unknown_episode) {
  // Cleared on entry so that a value left from an earlier call can't be taken for this one's
  // result.
  unknown_episode = false;
  std::string type = PlaybackTypeOf(target.type);
  std::int64_t id = target.content_id;
  if (type == "episode") {
    const auto episode = connection.QuerySingle("SELECT series_id FROM episodes WHERE ep_id=@p0 AND server_id=@p1",
                                                {id, target.server_id});
    const auto series = episode ? Integer(Member(*episode, "series_id")) : std::nullopt;
    // A missing episode row and a series_id that isn't an integer end alike. If the id is read but
    // the series row isn't stored, the flag stays false and the result is simply none.
    if (!series) {
      unknown_episode = true;
      return std::nullopt;
    }
    type = "series";
    id = *series;
  }
  const auto table = std::find_if(kCatalogueTables.begin(), kCatalogueTables.end(),
                                  [&](const CatalogueTable& t) { return t.type == type; });
  if (table == kCatalogueTables.end()) return std::nullopt;
  const std::string sql = "SELECT * FROM " + std::string(table->table) + " WHERE " + std::string(table->id_column) +
                          "=@p0 AND server_id=@p1";
  auto row = connection.QuerySingle(sql, {id, target.server_id});
  if (!row) return std::nullopt;
  // The type comes from the constant table, not the local string, because the returned view must
  // outlive this function.
  return CatalogueItem{table->type, id, std::move(*row)};
}

std::int32_t ParentalRules::AgeLimitOf(const Json& profile) {
  if (!ParentalStore::IsChild(profile)) return 18;
  const auto stored = profile.find("age_limit");
  double value = 13;
  if (stored != profile.end() && stored->is_number()) value = stored->get<double>();
  // Clamped before the conversion, since casting a double beyond the 32-bit range is undefined.
  // Fractions are cut: 12.9 gives 12, -3 gives 0 and 40 gives 17, so a child stays below the
  // adult's 18.
  return static_cast<std::int32_t>(std::clamp(value, 0.0, 17.0));
}

std::string ParentalRules::PlaybackTypeOf(std::string_view type) {
  // Leaves "episode" alone, unlike RowType, because ItemOf must still see it to look up the
  // series.
  return type == "movie" ? std::string("vod") : std::string(type);
}

// AddLinkedContent splits this form again and HoldsCategory rebuilds it by hand, so all three must
// change together. The type must hold no bar, or the split would fall in the wrong place.
std::string ParentalRules::CategoryKey(std::int64_t server_id, std::string_view type, std::string_view cat_id) {
  std::string key = std::to_string(server_id);
  key.push_back('|');
  key.append(type);
  key.push_back('|');
  key.append(cat_id);
  return key;
}

std::string ParentalRules::ContentKey(std::string_view type, std::int64_t id, std::int64_t server_id) {
  return std::string(type) + "|" + std::to_string(id) + "|" + std::to_string(server_id);
}

std::optional<ParentalRules::ContentKeyValue> ParentalRules::ContentKeyOf(std::string_view type, std::int64_t id,
                                                                         std::int64_t server_id) {
  for (std::size_t i = 0; i < kCatalogueTypes.size(); ++i) {
    if (kCatalogueTypes[i] == type) return ContentKeyValue{id, server_id, static_cast<std::uint8_t>(i)};
  }
  return std::nullopt;
}

std::optional<std::string_view> ParentalRules::RowType(const std::optional<std::string>& type) {
  if (!type) return std::nullopt;
  if (*type == "movie") return kCatalogueTypes[0];
  if (*type == "episode") return kCatalogueTypes[1];
  // Returns the constant's view rather than one of `type`, so the result stays valid after the
  // row's text is gone.
  for (std::string_view known : kCatalogueTypes) {
    if (*type == known) return known;
  }
  return std::nullopt;
}

std::optional<std::string_view> ParentalRules::RowType(const Json& row) {
  return RowType(RowFields::Of(row, false).type);
}

std::optional<std::int64_t> ParentalRules::Integer(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer()) {
    if (value->is_number_unsigned()) {
      const auto unsigned_value = value->get<std::uint64_t>();
      // 9223372036854775808 is a valid unsigned JSON number but would turn negative as a signed
      // id, so it counts as not carried. A floating-point 5.0 is refused as well.
      if (unsigned_value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(unsigned_value);
    }
    return value->get<std::int64_t>();
  }
  return std::nullopt;
}

std::optional<std::string> ParentalRules::Text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace morvanta::parental
