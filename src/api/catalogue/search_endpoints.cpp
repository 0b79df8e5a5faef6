/*
 * Answers the catalogue search, its genre and year facets and the rebuilding of the search index.
 * Search first collects hits, which are only type, id and account, from RankedSearch when there
 * are words to look for and from ListHits otherwise. Load then turns the hits into reply items,
 * Reach collects what safe mode hides, and one loop filters and removes repeated titles before the
 * page is cut. More hits are read than a page needs, because these later steps drop some.
 */
#include "api/catalogue/search_endpoints.h"

#include <algorithm>
#include <cmath>
#include <unicode/uchar.h>
#include <unordered_map>
#include <unordered_set>

#include "api/catalogue/ranked_search.h"
#include "contract/json_results.h"
#include "contract/shared_regex.h"
#include "contract/unicode_text.h"
#include "data/json_numbers.h"
#include "providers/catalogue_filters.h"
#include "providers/search_index.h"

namespace morvanta::api::catalogue {
namespace {

using search_sql::IntegerColumn;
using search_sql::Param;
using search_sql::Truncated;

using contract::Json;
using contract::JsonResults;
using contract::UnicodeText;

// Runs parallel to kSearchTypes: SourceOf pairs the two by index, so a new type goes to the same
// place in both. A film is "movie" in hits but "vod" in content_categories, which is why the link
// type is kept separately. The number is the type's place in the reply: films, series, channels.
constexpr SearchEndpoints::Source kSources[] = {
    {"movies", "stream_id", "stream_icon", 0, "vod"},
    {"series", "series_id", "cover", 1, "series"},
    {"channels", "stream_id", "stream_icon", 2, "live"},
};
constexpr std::string_view kSearchTypes[] = {"movie", "series", "live"};

// Splits at Unicode white space, dropping empty pieces.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t begin = i;
    const char32_t c = UnicodeText::NextCodePoint(text, i);
    if (UnicodeText::IsWhiteSpace(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      // The moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      current.clear();
    } else {
      // Copies the source bytes rather than encoding the code point again, so a word keeps exactly
      // the bytes it was given.
      current.append(text.substr(begin, i - begin));
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// BuildMatch uses this to drop pieces such as a lone "&", which would put a term without anything
// to look up into the match.
bool HasLetterOrDigit(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (u_isalnum(static_cast<UChar32>(UnicodeText::NextCodePoint(text, i)))) return true;
  }
  return false;
}

// `text` with every control character (NUL, escape, ...) made a blank: like the FTS special
// characters, they stand outside any term.
std::string BlankControls(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t begin = i;
    const char32_t c = UnicodeText::NextCodePoint(text, i);
    // Only the control category (Cc) is blanked. A format character such as the zero width joiner
    // belongs to Cf and stays.
    if (u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR) out.push_back(' ');
    else out.append(text, begin, i - begin);
  }
  return out;
}

bool IsBlankText(std::string_view text) { return Words(text).empty(); }

const Json* SearchMember(const Json& row, std::string_view name) {
  const auto it = row.find(name);
  return it == row.end() ? nullptr : &*it;
}

// The text of a row value: "" for missing or null, a string as it is, anything else its JSON
// text with quotes at either end trimmed.
std::string Text(const Json* value) {
  if (!value || value->is_null()) return std::string();
  if (value->is_string()) return value->get<std::string>();
  // The replace handler keeps dump from throwing on invalid UTF-8. An integer year 1999 becomes
  // "1999" here, which is what lets Search compare years as text.
  std::string text = value->dump(-1, ' ', false, Json::error_handler_t::replace);
  const auto first = text.find_first_not_of('"');
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of('"') - first + 1);
}

// A rating stored as text is parsed; a missing or unreadable one counts as 0, so it falls out as
// soon as a minimum above 0 is asked for.
double Number(const Json* value) {
  if (value && value->is_number()) return value->get<double>();
  return data::JsonNumbers::ParseFloat(Text(value)).value_or(0.0);
}

// Every item gets the same members whichever table the row came from: a column the table lacks
// gives "" or 0. Search relies on this, as it reads name, genre, year and category_id as string
// references and rating as a number without checking, so these members must stay and keep their
// types.
Json Shape(const Json& row, const SearchEndpoints::Hit& hit, const SearchEndpoints::Source& source) {
  Json item = Json::object();
  item["content_type"] = hit.content_type;
  item["content_id"] = hit.content_id;
  item["server_id"] = hit.server_id;
  item["name"] = Text(SearchMember(row, "name"));
  item["title"] = Text(SearchMember(row, "title"));
  item["poster"] = Text(SearchMember(row, source.poster_column));
  item["year"] = Text(SearchMember(row, "year"));
  item["rating"] = Number(SearchMember(row, "rating"));
  item["genre"] = Text(SearchMember(row, "genre"));
  item["plot"] = Text(SearchMember(row, "plot"));
  item["cast"] = Text(SearchMember(row, "cast"));
  item["director"] = Text(SearchMember(row, "director"));
  item["runtime_minutes"] = Number(SearchMember(row, "runtime_minutes"));
  item["category_id"] = Text(SearchMember(row, "category_id"));
  item["container_extension"] = Text(SearchMember(row, "container_extension"));
  return item;
}

// Has the same four fields as RankedSearch::Filter, into which Search copies them in order. In
// ListHits the row limit holds for each table, so a listing over all three types can hold three
// times as many hits.
struct SearchFilter {
  std::int64_t server_id = 0;  // 0: every account
  std::string content_type;    // "": every type
  std::string category_id;     // "": every category
  std::int64_t row_limit = 0;
};

// The statement's columns depend on `fixed_type`: content_id, server_id when it is given, and
// content_id, content_type, server_id when it is empty. Hits are appended, so several calls can
// fill one list.
void ReadHits(data::Connection& connection, const std::string& sql, const data::DbArgs& args,
              std::string_view fixed_type, std::vector<SearchEndpoints::Hit>& hits) {
  auto statement = connection.Prepare(sql);
  statement.Bind(args);
  while (statement.Step()) {
    SearchEndpoints::Hit hit;
    hit.content_id = IntegerColumn(statement, 0);
    hit.content_type = fixed_type.empty() ? std::string(statement.ColumnText(1)) : std::string(fixed_type);
    const int server_column = fixed_type.empty() ? 2 : 1;
    hit.server_id = IntegerColumn(statement, server_column);
    hits.push_back(std::move(hit));
  }
}

std::vector<SearchEndpoints::Hit> ListHits(data::Connection& connection, const SearchFilter& filter) {
  std::vector<SearchEndpoints::Hit> hits;
  // Hits come out grouped by type, films first, and ordered only within their type.
  for (const auto type : kSearchTypes) {
    if (!filter.content_type.empty() && filter.content_type != type) continue;
    const auto& source = *SearchEndpoints::SourceOf(type);
    data::DbArgs args;
    // The constant condition lets each filter below start with AND, whether or not another one
    // precedes it.
    std::string sql = "SELECT " + std::string(source.id_column) + " AS content_id, server_id FROM " +
                      std::string(source.table) + " WHERE 1 = 1";
    // Holds the parameter's name, not the account number. CategoryMatch names the same parameter
    // again, so the value is bound once, and an empty optional makes it choose the form for every
    // account.
    std::optional<std::string> account;
    if (filter.server_id != 0) {
      account = Param(args, filter.server_id);
      sql += " AND server_id = " + *account;
    }
    if (!filter.category_id.empty())
      sql += " AND " + SearchEndpoints::CategoryMatch(source, source.id_column, account, Param(args, filter.category_id));
    sql += type == "live" ? " ORDER BY num" : " ORDER BY rating DESC";
    sql += " LIMIT " + Param(args, filter.row_limit);
    ReadHits(connection, sql, args, type, hits);
  }
  return hits;
}

// Reads the rows behind the hits. A hit whose row is not in its table simply gets no entry, and
// Search passes over it.
std::map<SearchEndpoints::Hit, Json> Load(data::Connection& connection, const std::vector<SearchEndpoints::Hit>& hits) {
  // Groups by (type, account) in order of first appearance; one statement per group.
  std::vector<std::pair<std::pair<std::string, std::int64_t>, std::vector<std::int64_t>>> groups;
  for (const auto& hit : hits) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) {
      return g.first.first == hit.content_type && g.first.second == hit.server_id;
    });
    if (it == groups.end()) {
      groups.push_back({{hit.content_type, hit.server_id}, {}});
      it = std::prev(groups.end());
    }
    it->second.push_back(hit.content_id);
  }
  std::map<SearchEndpoints::Hit, Json> items;
  for (auto& [key, ids] : groups) {
    // The result is used without a null test, so the hits may only carry types listed in
    // kSearchTypes.
    const auto& source = *SearchEndpoints::SourceOf(key.first);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // The ids are integers of our own index, written as decimal literals.
    std::string list;
    for (const auto id : ids) {
      if (!list.empty()) list.push_back(',');
      list += std::to_string(id);
    }
    const std::string id_column(source.id_column);
    // Selecting every column lets one text serve three tables with different columns; Shape picks
    // out by name what it needs.
    const Json rows = connection.Query("SELECT * FROM " + std::string(source.table) + " WHERE server_id = @p0 AND " +
                                           id_column + " IN (" + list + ")",
                                       data::DbArgs{key.second});
    for (const auto& row : rows) {
      const Json* id = SearchMember(row, id_column);
      // The key is rebuilt from the group's type and account and the row's own id, so it must
      // equal the original hit for Search to find the item again.
      SearchEndpoints::Hit hit{key.first, id && id->is_number_integer() ? id->get<std::int64_t>() : 0, key.second};
      items[hit] = Shape(row, hit, source);
    }
  }
  return items;
}

// Collects, for the accounts among the hits, the adult category ids of each type and the content
// linked to them. An item can belong to a category through its own column or through
// content_categories, and Covers tests both.
SearchEndpoints::AdultReach Reach(data::Connection& connection, const std::vector<SearchEndpoints::Hit>& hits) {
  SearchEndpoints::AdultReach reach;
  for (const auto type : kSearchTypes) reach.categories[std::string(type)];
  std::vector<std::int64_t> accounts;
  for (const auto& hit : hits) {
    if (std::find(accounts.begin(), accounts.end(), hit.server_id) == accounts.end()) accounts.push_back(hit.server_id);
  }
  for (const auto account : accounts) {
    for (const auto type : kSearchTypes) {
      const auto& source = *SearchEndpoints::SourceOf(type);
      const auto ids = providers::CatalogueFilters::AdultCategoryIds(connection, account, source.link_type);
      // Without adult categories there is nothing to link to, so the lookup of linked content is
      // skipped.
      if (ids.empty()) continue;
      auto& set = reach.categories[std::string(type)];
      data::DbArgs args;
      const std::string server = Param(args, account);
      const std::string link = Param(args, std::string(source.link_type));
      std::string list;
      for (const auto& id : ids) {
        set.insert(id);
        if (!list.empty()) list.push_back(',');
        list += Param(args, id);
      }
      const Json rows = connection.Query("SELECT content_id FROM content_categories WHERE server_id = " + server +
                                             " AND content_type = " + link + " AND cat_id IN (" + list + ")",
                                         args);
      for (const auto& row : rows) {
        // The id is truncated toward zero like the ids of the hits, so that both sides compare
        // equal.
        reach.linked.emplace(std::string(type), Truncated(data::JsonNumbers::Read(row["content_id"])));
      }
    }
  }
  return reach;
}

}  // namespace

bool SearchEndpoints::AdultReach::Covers(std::string_view content_type, std::int64_t content_id,
                                         std::string_view category_id) const {
  // A link alone is enough to hide the item, even when its own category is empty or not an adult
  // one.
  if (linked.contains(std::pair<std::string, std::int64_t>(content_type, content_id))) return true;
  if (category_id.empty()) return false;
  const auto it = categories.find(content_type);
  return it != categories.end() && it->second.contains(std::string(category_id));
}

// Null means an unknown type, which Search and Facets answer with status 400. Other results point
// into a static table and stay valid.
const SearchEndpoints::Source* SearchEndpoints::SourceOf(std::string_view content_type) {
  for (std::size_t i = 0; i < std::size(kSearchTypes); ++i) {
    if (kSearchTypes[i] == content_type) return &kSources[i];
  }
  return nullptr;
}

// Builds a condition that holds when the item's own category or one linked to it matches.
// `account` and `category` are parameter names, so each can appear twice in the text while its
// value is bound once.
std::string SearchEndpoints::CategoryMatch(const Source& source, std::string_view id,
                                           const std::optional<std::string>& account, const std::string& category) {
  const std::string table(source.table);
  const std::string own(source.id_column);
  const std::string link(source.link_type);
  // This form compares ids only, so the caller must restrict the outer rows to the account itself,
  // as ListHits does.
  if (account) {
    return std::string(id) + " IN (SELECT " + own + " FROM " + table + " WHERE server_id = " + *account +
           " AND category_id = " + category + " UNION SELECT content_id FROM content_categories WHERE server_id = " +
           *account + " AND content_type = '" + link + "' AND cat_id = " + category + ")";
  }
  // Without an account, the pair of account and id is compared, because the same id can occur
  // under several accounts.
  return "(server_id, " + std::string(id) + ") IN (SELECT server_id, " + own + " FROM " + table +
         " WHERE category_id = " + category +
         " UNION SELECT server_id, content_id FROM content_categories WHERE content_type = '" + link +
         "' AND cat_id = " + category + ")";
}

// Joins the usable words into a match expression: star wars becomes "star" AND "wars"*. The result
// is empty when no word holds a letter or digit.
std::string SearchEndpoints::BuildMatch(std::string_view query) {
  std::vector<std::string> pieces;
  for (const auto& word : Words(query)) {
    // Characters are blanked inside the word, which stays one piece. If a blank is left in its
    // middle, the quotes make it a phrase whose parts must be adjacent.
    std::string piece(UnicodeText::TrimWhiteSpace(BlankControls(contract::SharedRegex::FtsSpecials_1().Replace(word, " "))));
    if (piece.empty() || !HasLetterOrDigit(piece)) continue;
    pieces.push_back(std::move(piece));
  }
  std::string match;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) match += " AND ";
    match += '"' + pieces[i] + '"';
  }
  // The star follows the last closing quote, so only the last word matches as a prefix, which
  // suits a query still being typed.
  if (!match.empty()) match += '*';
  return match;
}

// Makes the key by which Search recognises one title under different spellings. With no edition
// marker in it, "Heat  - " is joined to "Heat -", loses the hyphen and then the blank, and ends as
// "heat".
std::string SearchEndpoints::TitleKey(std::string_view title) {
  // Markers become a blank instead of vanishing, so the words on either side do not run together.
  const std::string blanked = contract::SharedRegex::EditionMarkers_2().Replace(title, " ");
  std::string joined;
  for (const auto& word : Words(blanked)) {
    if (!joined.empty()) joined.push_back(' ');
    joined += word;
  }
  // Blanks, hyphen-minus, en dash and em dash at both ends.
  auto is_trimmed = [](std::string_view rest, bool front, std::size_t& length) {
    for (const std::string_view mark : {std::string_view(" "), std::string_view("-"), std::string_view("\u2013"),
                                        std::string_view("\u2014")}) {
      if (front ? rest.starts_with(mark) : rest.ends_with(mark)) {
        // This is a byte count: 1 for the blank and the hyphen, 3 for either dash in UTF-8, so a
        // dash is removed whole.
        length = mark.size();
        return true;
      }
    }
    return false;
  };
  std::string_view rest = joined;
  std::size_t length = 0;
  while (!rest.empty() && is_trimmed(rest, true, length)) rest.remove_prefix(length);
  while (!rest.empty() && is_trimmed(rest, false, length)) rest.remove_suffix(length);
  return UnicodeText::ToLowerInvariant(rest);
}

host::Reply SearchEndpoints::Search(const data::Database& db, std::optional<std::string> q,
                                    std::optional<std::int64_t> server_id, std::optional<std::string> content_type,
                                    std::optional<std::string> category_id, std::optional<std::string> genre,
                                    std::optional<std::string> year, std::optional<double> min_rating,
                                    std::optional<bool> safe_mode, std::optional<std::int32_t> limit,
                                    std::optional<std::int32_t> offset, std::stop_token stop) {
  const std::string type = content_type.value_or(std::string());
  if (!type.empty() && !SourceOf(type)) return JsonResults::Coded(400, "playback.unsupported_content");
  // A limit of 500 becomes 200, a limit of 0 becomes 1, and a missing one means 50. An offset
  // below 1 starts at the first item.
  const std::int64_t page = limit ? std::clamp(*limit, 1, 200) : 50;
  const std::int64_t skip = offset && *offset >= 1 ? std::min<std::int64_t>(*offset, kMaxSkip) : 0;
  const double minimum = min_rating.value_or(0.0);

  // The 200 extra rows make up for hits dropped later. A page of 50 at offset 100 reads up to 350.
  SearchFilter filter{server_id.value_or(0), type, category_id.value_or(std::string()), page + skip + 200};
  std::string match;
  // A missing or blank query lists the catalogue, whereas one such as "&&" has text but no usable
  // word and gets an empty array before a connection is opened.
  const bool listing = !q || IsBlankText(*q);
  if (!listing) {
    match = BuildMatch(*q);
    if (match.empty()) return JsonResults::Node(Json::array());
  }
  auto connection = db.Open(stop);
  const std::vector<Hit> hits =
      listing ? ListHits(connection, filter)
              : RankedSearch::Hits(db, connection, match,
                                   {filter.server_id, filter.content_type, filter.category_id, filter.row_limit}, stop);
  const auto items = Load(connection, hits);
  const bool safe = safe_mode.value_or(true);
  const AdultReach reach = safe ? Reach(connection, hits) : AdultReach{};

  const std::string wanted_genre = UnicodeText::FoldCase(genre.value_or(std::string()));
  const std::string wanted_year = year.value_or(std::string());
  // `item` points into `items`, which is not changed afterwards, so the pointers hold until the
  // reply is written.
  struct Accepted {
    int type_order;
    std::size_t position;
    const Json* item;
  };
  std::vector<Accepted> accepted;
  std::unordered_set<std::string> seen;
  // Collecting stops 50 items past the page's end, so the sort by type has more to choose from
  // than the page: at offset 0 with 50 per page, up to 100 are sorted and the first 50 written.
  const std::size_t enough = static_cast<std::size_t>(page + skip + 50);
  for (std::size_t i = 0; i < hits.size() && accepted.size() < enough; ++i) {
    const Hit& hit = hits[i];
    const auto found = items.find(hit);
    if (found == items.end()) continue;
    const Json& item = found->second;
    if (safe && reach.Covers(hit.content_type, hit.content_id, item["category_id"].get_ref<const std::string&>()))
      continue;
    if (minimum > 0 && item["rating"].get<double>() < minimum) continue;
    if (!wanted_genre.empty() &&
        UnicodeText::FoldCase(item["genre"].get_ref<const std::string&>()).find(wanted_genre) == std::string::npos)
      continue;
    if (!wanted_year.empty() && item["year"].get_ref<const std::string&>() != wanted_year) continue;
    // This test must come last, since it records the title. Placed earlier, an item that a filter
    // then rejects would block a later one of the same title that passes. Among equal titles of
    // one type, the earliest hit stays.
    if (!seen.insert(hit.content_type + " " + TitleKey(item["name"].get_ref<const std::string&>())).second) continue;
    accepted.push_back({SourceOf(hit.content_type)->type_order, i, &item});
  }
  // Groups the types in their fixed order and keeps the order of the hits within each.
  std::stable_sort(accepted.begin(), accepted.end(), [](const Accepted& a, const Accepted& b) {
    return a.type_order != b.type_order ? a.type_order < b.type_order : a.position < b.position;
  });
  std::string body = "[";
  contract::JsonWriter writer(body, contract::JsonEscaping::kDefault);
  // An offset past the accepted items writes nothing between the brackets and gives [].
  for (std::size_t i = static_cast<std::size_t>(skip), n = 0; i < accepted.size() && n < static_cast<std::size_t>(page);
       ++i, ++n) {
    if (n > 0) writer.Comma();
    writer.Node(*accepted[i].item);
  }
  body.push_back(']');
  return host::Reply::Text(200, std::move(body), std::string(contract::kJsonContentType));
}

host::Reply SearchEndpoints::Facets(const data::Database& db, std::int64_t server_id,
                                    std::optional<std::string> content_type, std::stop_token stop) {
  const std::string type = content_type && !content_type->empty() ? *content_type : "movie";
  const Source* source = SourceOf(type);
  if (!source) return JsonResults::Coded(400, "playback.unsupported_content");
  Json reply = Json::object();
  reply["genres"] = Json::array();
  reply["years"] = Json::array();
  // Live channels get empty lists without the database being opened.
  if (type == "live") return JsonResults::Node(reply);

  const std::string table(source->table);
  std::vector<std::pair<std::string, std::int64_t>> genres;
  // Maps a genre to its place in `genres`, which keeps the order of first appearance while
  // counting.
  std::unordered_map<std::string, std::size_t> index;
  auto connection = db.Open(stop);
  {
    auto statement = connection.Prepare("SELECT genre FROM " + table +
                                        " WHERE server_id = @p0 AND genre IS NOT NULL AND genre <> ''");
    statement.Bind(data::DbArgs{server_id});
    while (statement.Step()) {
      if (statement.Kind(0) != data::ColumnKind::kText) continue;
      std::string_view value = statement.ColumnText(0);
      // Takes "Action, Drama" apart: the first turn counts "Action" and removes 7 bytes, the
      // second trims " Drama", finds no comma and ends. Empty pieces are not counted.
      while (true) {
        const auto comma = value.find(',');
        const std::string piece(UnicodeText::TrimWhiteSpace(value.substr(0, comma)));
        if (!piece.empty()) {
          const auto [it, inserted] = index.emplace(piece, genres.size());
          if (inserted) genres.emplace_back(piece, 0);
          ++genres[it->second].second;
        }
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
      }
    }
  }
  // Being stable, the sort leaves genres with equal counts in the order they were first met.
  std::stable_sort(genres.begin(), genres.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [name, count] : genres) reply["genres"].push_back(Json{{"name", name}, {"count", count}});
  const Json years = connection.Query("SELECT year, COUNT(*) AS n FROM " + table +
                                          " WHERE server_id = @p0 AND year IS NOT NULL AND year <> '' GROUP BY year "
                                          "ORDER BY year DESC",
                                      data::DbArgs{server_id});
  for (const auto& row : years) reply["years"].push_back(Json{{"year", row["year"]}, {"count", row["n"]}});
  return JsonResults::Node(reply);
}

host::Reply SearchEndpoints::RebuildIndex(const data::Database& db, std::optional<std::int64_t> server_id,
                                          std::stop_token stop) {
  std::vector<std::int64_t> accounts;
  // An account named in the request is taken as it is, without asking whether it is active; only
  // the list for a missing or zero id is limited to active ones.
  if (server_id && *server_id != 0) {
    accounts.push_back(*server_id);
  } else {
    for (const auto& row : db.Query("SELECT id FROM servers WHERE is_active = 1", {}, stop))
      accounts.push_back(row["id"].get<std::int64_t>());
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["servers"] = Json::array();
  for (const auto account : accounts) {
    // Accounts are rebuilt one after another, so if one throws, those before it have already been
    // through their rebuild and no reply is made.
    providers::SearchIndex::Rebuild(db, account, stop);
    reply["servers"].push_back(account);
  }
  return JsonResults::Node(reply);
}

}  // namespace morvanta::api::catalogue
