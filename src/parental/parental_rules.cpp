#include "parental/parental_rules.h"

#include <algorithm>
#include <array>
#include <tuple>

#include "parental/parental_store.h"

namespace morvanta::parental {
namespace {

constexpr std::array<std::string_view, 3> kCatalogueTypes = {"vod", "series", "live"};

struct CatalogueTable {
  std::string_view type, table, id_column;
};
constexpr std::array<CatalogueTable, 3> kCatalogueTables = {{
    {"vod", "movies", "stream_id"},
    {"series", "series", "series_id"},
    {"live", "channels", "stream_id"},
}};

// Category ids per linked-content statement, far below SQLite's parameter limit.
constexpr std::size_t kKeysPerStatement = 500;

const Json* Member(const Json& row, const char* name) {
  const auto it = row.find(name);
  return it == row.end() ? nullptr : &*it;
}

}  // namespace

void ParentalRules::ContentKeys::Seal() {
  std::sort(keys_.begin(), keys_.end());
  keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
  sealed_ = true;
}

bool ParentalRules::ContentKeys::contains(const ContentKeyValue& key) const {
  if (!sealed_) return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
  return std::binary_search(keys_.begin(), keys_.end(), key);
}

RowFields RowFields::Of(const Json& row, bool with_ratings) {
  RowFields fields;
  if (!row.is_object()) return fields;
  fields.type = ParentalRules::Text(Member(row, "type"));
  if (!fields.type) fields.type = ParentalRules::Text(Member(row, "content_type"));
  fields.server_id = ParentalRules::Integer(Member(row, "server_id"));
  fields.category = ParentalRules::Text(Member(row, "category_id"));
  if (!fields.category) fields.category = ParentalRules::Text(Member(row, "cat_id"));
  fields.id = ParentalRules::Integer(Member(row, "stream_id"));
  if (!fields.id) fields.id = ParentalRules::Integer(Member(row, "series_id"));
  if (!fields.id) fields.id = ParentalRules::Integer(Member(row, "content_id"));
  if (with_ratings) {
    fields.rated = RatedTexts{ContentRating::Text(Member(row, "age_rating")), ContentRating::Text(Member(row, "age")),
                              ContentRating::Text(Member(row, "genre")), ContentRating::Text(Member(row, "name")),
                              ContentRating::Text(Member(row, "title")), std::nullopt};
  }
  return fields;
}

const std::shared_ptr<const ParentalRules>& ParentalRules::Unrestricted() {
  static const std::shared_ptr<const ParentalRules> unrestricted = std::make_shared<const ParentalRules>(false, 18);
  return unrestricted;
}

std::shared_ptr<const ParentalRules> ParentalRules::Load(const data::Database& db, std::stop_token stop) {
  const auto profile = ParentalStore::ActiveProfile(db, stop);
  if (!profile) return Unrestricted();
  const std::optional<std::int64_t> profile_id = Integer(Member(*profile, "id"));
  const bool child = ParentalStore::IsChild(profile);
  std::int32_t limit = 18;
  if (child) {
    const Json* stored = Member(*profile, "age_limit");
    double value = 13;
    if (stored != nullptr && stored->is_number()) value = stored->get<double>();
    limit = static_cast<std::int32_t>(std::clamp(value, 0.0, 17.0));
  }

  auto connection = db.Open(stop);
  CategoryKeys locked;
  {
    auto statement = connection.Prepare("SELECT server_id, type, cat_id FROM profile_locked_categories WHERE profile_id=?");
    statement.Bind(1, profile_id.value_or(0));
    while (statement.Step()) {
      locked.insert(CategoryKey(statement.ColumnInt64(0), statement.ColumnText(1), statement.ColumnText(2)));
    }
  }
  if (!child && locked.empty()) return Unrestricted();

  auto rules = std::make_shared<ParentalRules>(child, limit);
  rules->locked_categories_ = std::move(locked);
  if (child) {
    auto categories = connection.Prepare("SELECT server_id, type, cat_id, name FROM categories");
    while (categories.Step()) {
      if (categories.IsNull(3)) continue;
      const Age age = ContentRating::FromText(categories.ColumnText(3));
      if (age && limit < *age) {
        rules->rated_out_categories_.insert(
            CategoryKey(categories.ColumnInt64(0), categories.ColumnText(1), categories.ColumnText(2)));
      }
    }
    auto rated = connection.Prepare("SELECT content_type, content_id, server_id FROM content_age_ratings WHERE min_age > ?");
    rated.Bind(1, std::int64_t{limit});
    while (rated.Step()) {
      const auto key = ContentKeyOf(rated.ColumnText(0), rated.ColumnInt64(1), rated.ColumnInt64(2));
      if (key) rules->rated_out_content_.insert(*key);
    }
    rules->rated_out_content_.Seal();
  }

  std::vector<std::string> keys(rules->locked_categories_.begin(), rules->locked_categories_.end());
  keys.insert(keys.end(), rules->rated_out_categories_.begin(), rules->rated_out_categories_.end());
  AddLinkedContent(connection, keys, rules->linked_content_);
  return rules;
}

void ParentalRules::AddLinkedContent(const data::Database& db, const std::vector<std::string>& category_keys,
                                     ContentKeys& into, std::stop_token stop) {
  if (category_keys.empty()) return;
  auto connection = db.Open(stop);
  AddLinkedContent(connection, category_keys, into);
}

void ParentalRules::AddLinkedContent(data::Connection& connection, const std::vector<std::string>& category_keys,
                                     ContentKeys& into) {
  struct Parsed {
    std::int64_t server_id;
    std::string_view type, cat_id;
  };
  std::vector<Parsed> parsed;
  parsed.reserve(category_keys.size());
  for (const std::string& key : category_keys) {
    const std::size_t first = key.find('|');
    if (first == std::string::npos) continue;
    const std::size_t second = key.find('|', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view text(key);
    const std::string_view number = text.substr(0, first);
    const auto parsed_server = [&]() -> std::optional<std::int64_t> {
      // Plain decimal as CategoryKey writes it, a sign allowed.
      if (number.empty()) return std::nullopt;
      std::size_t i = number[0] == '-' || number[0] == '+' ? 1 : 0;
      if (i == number.size()) return std::nullopt;
      std::int64_t value = 0;
      for (; i < number.size(); ++i) {
        if (number[i] < '0' || number[i] > '9') return std::nullopt;
        if (value > (INT64_MAX - (number[i] - '0')) / 10) return std::nullopt;
        value = value * 10 + (number[i] - '0');
      }
      return number[0] == '-' ? -value : value;
    }();
    if (!parsed_server) continue;
    parsed.push_back({*parsed_server, text.substr(first + 1, second - first - 1), text.substr(second + 1)});
  }
  if (parsed.empty()) return;

  // One statement per provider and type and up to kKeysPerStatement category ids: an IN list adds
  // no expression depth, and the item's type and provider come from the group.
  std::sort(parsed.begin(), parsed.end(), [](const Parsed& x, const Parsed& y) {
    return std::tie(x.server_id, x.type) < std::tie(y.server_id, y.type);
  });
  for (std::size_t begin = 0; begin < parsed.size();) {
    std::size_t end = begin;
    while (end < parsed.size() && end - begin < kKeysPerStatement && parsed[end].server_id == parsed[begin].server_id &&
           parsed[end].type == parsed[begin].type) {
      ++end;
    }
    const auto kind = ContentKeyOf(parsed[begin].type, 0, parsed[begin].server_id);
    if (kind) {
      std::string sql = "SELECT content_id FROM content_categories WHERE server_id = ? AND content_type = ? AND cat_id IN (";
      for (std::size_t i = begin; i < end; ++i) sql += i == begin ? "?" : ",?";
      sql += ")";
      auto statement = connection.Prepare(sql);
      statement.Bind(1, parsed[begin].server_id);
      statement.BindText(2, parsed[begin].type);
      for (std::size_t i = begin; i < end; ++i) statement.BindText(static_cast<int>(i - begin) + 3, parsed[i].cat_id);
      ContentKeyValue key = *kind;
      while (statement.Step()) {
        key.id = statement.ColumnInt64(0);
        into.insert(key);
      }
    }
    begin = end;
  }
  into.Seal();
}

bool ParentalRules::Blocks(const RowFields& row, std::optional<std::string_view> fallback_type,
                           std::optional<std::int64_t> fallback_server) const {
  std::optional<std::string_view> type = RowType(row.type);
  if (!type) type = fallback_type;
  if (!type) return false;
  const std::optional<std::int64_t> server = row.server_id ? row.server_id : fallback_server;
  if (server && row.category && !row.category->empty() &&
      (!locked_categories_.empty() || !rated_out_categories_.empty())) {
    const std::string key = CategoryKey(*server, *type, *row.category);
    if (locked_categories_.contains(key) || rated_out_categories_.contains(key)) return true;
  }
  std::optional<ContentKeyValue> content;
  if (server && row.id) content = ContentKeyOf(*type, *row.id, *server);
  if (content && linked_content_.contains(*content)) return true;
  if (!is_child_) return false;
  if (content && rated_out_content_.contains(*content)) return true;
  return !ContentRating::Allows(age_limit_, ContentRating::Required(row.rated));
}

bool ParentalRules::Blocks(const Json& row, std::optional<std::string_view> fallback_type,
                           std::optional<std::int64_t> fallback_server) const {
  return Blocks(RowFields::Of(row, is_child_), fallback_type, fallback_server);
}

Json ParentalRules::Filter(const Json& reply, std::optional<std::string_view> fallback_type,
                           std::optional<std::int64_t> fallback_server) const {
  if (reply.is_array()) {
    Json kept = Json::array();
    for (const Json& element : reply) {
      if (element.is_object() && Blocks(element, fallback_type, fallback_server)) continue;
      kept.push_back(element);
    }
    return kept;
  }
  if (reply.is_object() && Blocks(reply, fallback_type, fallback_server)) return Json::object();
  return reply;
}

bool ParentalRules::BlocksPlayback(const data::Database& db, const PlaybackTarget& target, std::stop_token stop) const {
  if (!Restricted()) return false;
  std::string type = PlaybackTypeOf(target.type);
  std::int64_t id = target.content_id;
  if (type == "episode") {
    const auto episode =
        db.QuerySingle("SELECT series_id FROM episodes WHERE ep_id=@p0 AND server_id=@p1", {id, target.server_id}, stop);
    if (!episode) return false;
    const auto series = Integer(Member(*episode, "series_id"));
    if (!series) return false;
    type = "series";
    id = *series;
  }
  const auto table = std::find_if(kCatalogueTables.begin(), kCatalogueTables.end(),
                                  [&](const CatalogueTable& t) { return t.type == type; });
  if (table == kCatalogueTables.end()) return false;
  const std::string sql = "SELECT * FROM " + std::string(table->table) + " WHERE " + std::string(table->id_column) +
                          "=@p0 AND server_id=@p1";
  const auto row = db.QuerySingle(sql, {id, target.server_id}, stop);
  if (!row) return false;
  return Blocks(*row, table->type, target.server_id);
}

std::string ParentalRules::PlaybackTypeOf(std::string_view type) {
  return type == "movie" ? std::string("vod") : std::string(type);
}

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
