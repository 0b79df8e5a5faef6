/*
 * Builds SQL conditions for catalogue lists and normalises text for comparison. Category names and
 * the adult words go through the same folding before a containment test; the ids of matching
 * categories then feed an exclusion condition. SQL names cannot travel as bound values, so column
 * names and the table alias are checked before being joined into the text, while ids are bound as
 * numbered parameters. The condition text and the parameter list must therefore agree on numbering
 * and order. Film titles take a separate path that ends in a comparison key.
 */
#include "providers/catalogue_filters.h"

#include <array>
#include <stdexcept>

#include "contract/shared_regex.h"
#include "contract/unicode_text.h"
#include "host/http_message.h"

namespace morvanta::providers {
namespace {

using contract::UnicodeText;

// Written in readable form; comparisons use the folded copies from FoldedAdultWords().
constexpr std::array<std::string_view, 7> kAdultWords = {"for adult", "18+",    "xxx",     "erotic",
                                                         "porno",     "mature", "yetişkin"};

// Only ASCII letters, digits and underscore pass, and a digit may not come first. The empty check
// must precede front(), which is undefined on an empty view.
bool IsSqlName(std::string_view name) {
  if (name.empty()) return false;
  const char first = name.front();
  if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') || first == '_')) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// A column written as "name" or "qualifier.name".
bool IsSqlColumn(std::string_view column) {
  // Splits at the first dot only, so "a.b.c" leaves "b.c" as the second half, which fails on its
  // dot. "c." fails on its empty half.
  const auto dot = column.find('.');
  if (dot == std::string_view::npos) return IsSqlName(column);
  return IsSqlName(column.substr(0, dot)) && IsSqlName(column.substr(dot + 1));
}

void RequireColumn(std::string_view column, const char* what) {
  if (!IsSqlColumn(column)) throw std::invalid_argument(std::string(what) + " is not a plain SQL name: " + std::string(column));
}

// Both dashes take three bytes in UTF-8, which is why trimming them removes three at a time.
constexpr std::string_view kEnDash = "\xE2\x80\x93";
constexpr std::string_view kEmDash = "\xE2\x80\x94";

// Each loop repeats until neither kind matches, so mixed runs such as " - – " go completely. The
// result is a view into the caller's text and lives no longer than it.
std::string_view TrimBlanksAndDashes(std::string_view text) {
  for (;;) {
    if (!text.empty() && (text.front() == ' ' || text.front() == '-')) text.remove_prefix(1);
    else if (text.starts_with(kEnDash) || text.starts_with(kEmDash)) text.remove_prefix(3);
    else break;
  }
  for (;;) {
    if (!text.empty() && (text.back() == ' ' || text.back() == '-')) text.remove_suffix(1);
    else if (text.ends_with(kEnDash) || text.ends_with(kEmDash)) text.remove_suffix(3);
    else break;
  }
  return text;
}

}  // namespace

// The replacement comes before lower-casing because ı is already a lower-case letter and would
// otherwise stay distinct from "i". "YETİŞKİN" becomes "YETiŞKiN" and then "yetişkin".
std::string CatalogueFilters::Folded(std::string_view text) {
  std::string replaced;
  replaced.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    // Advances `i` past the code point just read, so start to `i` spans its original bytes.
    const char32_t c = UnicodeText::NextCodePoint(text, i);
    if (c == 0x130 || c == 0x131)
      replaced.push_back('i');
    else
      replaced.append(text.substr(start, i - start));
  }
  return UnicodeText::ToLowerInvariant(replaced);
}

const std::vector<std::string>& CatalogueFilters::FoldedAdultWords() {
  // Built on the first call and shared afterwards; initialisation of a local static is
  // thread-safe.
  static const std::vector<std::string> words = [] {
    std::vector<std::string> folded;
    for (auto word : kAdultWords) folded.push_back(Folded(word));
    return folded;
  }();
  return words;
}

bool CatalogueFilters::IsAdultCategory(std::optional<std::string_view> name) {
  if (!name) return false;
  return IsAdultFolded(Folded(*name));
}

bool CatalogueFilters::IsAdultFolded(std::string_view folded) {
  for (const auto& word : FoldedAdultWords())
    if (folded.find(word) != std::string::npos) return true;
  return false;
}

bool CatalogueFilters::Flag(std::optional<std::string_view> value) {
  if (!value) return false;
  return *value == "1" || host::EqualsIgnoreCase(*value, "true") || host::EqualsIgnoreCase(*value, "yes") ||
         host::EqualsIgnoreCase(*value, "on");
}

std::string CatalogueFilters::HasEpgClause(std::string_view alias) {
  if (!IsSqlName(alias)) throw std::invalid_argument("table alias is not a plain SQL name: " + std::string(alias));
  const std::string a(alias);
  // For server 3 and stream 42 the second candidate is 'xtream:3:42'. A NULL guide id does not
  // prevent a match on that key.
  return " AND EXISTS (SELECT 1 FROM epg_programmes p WHERE p.channel_id IN (" + a + ".epg_channel_id, " +
         "'xtream:' || " + a + ".server_id || ':' || " + a + ".stream_id))";
}

std::string CatalogueFilters::TitleKey(std::optional<std::string_view> title) {
  if (!title) return std::string();
  // A marker becomes a blank rather than nothing, so the words on either side do not run together;
  // the loop below collapses the surplus.
  const std::string blanked = contract::SharedRegex::EditionMarkers_0().Replace(*title, " ");
  std::string joined;
  joined.reserve(blanked.size());
  std::string_view rest = blanked;
  while (!rest.empty()) {
    const auto blank = rest.find(' ');
    const auto piece = rest.substr(0, blank);
    if (!piece.empty()) {
      if (!joined.empty()) joined.push_back(' ');
      joined.append(piece);
    }
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  // Trimming comes after joining because removed markers can leave a dash at the end: "Heat - "
  // joins to "Heat -" and gives "heat".
  return UnicodeText::ToLowerInvariant(TrimBlanksAndDashes(joined));
}

std::vector<std::string> CatalogueFilters::AdultCategoryIds(const data::Database& database, int64_t server_id,
                                                            std::string_view type, std::stop_token stop) {
  auto connection = database.Open(stop);
  return AdultCategoryIds(connection, server_id, type);
}

std::vector<std::string> CatalogueFilters::AdultCategoryIds(data::Connection& connection, int64_t server_id,
                                                            std::string_view type) {
  const auto rows = connection.Query("SELECT cat_id, name FROM categories WHERE server_id=@p0 AND type=@p1",
                                     data::DbArgs{data::DbValue(server_id), data::DbValue(type)});
  std::vector<std::string> ids;
  for (const auto& row : rows) {
    const auto name = row.find("name");
    if (name == row.end() || !name->is_string() || !IsAdultCategory(name->get_ref<const std::string&>())) continue;
    const auto id = row.find("cat_id");
    if (id == row.end() || id->is_null()) continue;
    // An id that is not stored as text is turned into its JSON text, so the number 12 becomes
    // "12".
    ids.push_back(id->is_string() ? id->get<std::string>() : id->dump());
  }
  return ids;
}

std::string CatalogueFilters::AdultExclusion(const data::Database& database, int64_t server_id, std::string_view type,
                                             std::string_view category_column, std::string_view id_column,
                                             data::DbArgs& parameters, std::stop_token stop) {
  auto connection = database.Open(stop);
  return AdultExclusion(connection, server_id, type, category_column, id_column, parameters);
}

std::string CatalogueFilters::AdultExclusion(data::Connection& connection, int64_t server_id, std::string_view type,
                                             std::string_view category_column, std::string_view id_column,
                                             data::DbArgs& parameters) {
  const auto ids = AdultCategoryIds(connection, server_id, type);
  // The numbering starts at the current parameter count, so the text must be built before anything
  // is appended. With two parameters present and two adult ids, the ids become @p2 and @p3 and the
  // server id @p4.
  std::string text = AdultExclusionText(ids, type, category_column, id_column, parameters.size());
  // Without this return the server id would be appended although no condition refers to it.
  if (ids.empty()) return text;
  for (const auto& id : ids) parameters.emplace_back(id);
  parameters.emplace_back(server_id);
  return text;
}

std::string CatalogueFilters::AdultExclusionText(const std::vector<std::string>& adult_ids, std::string_view type,
                                                 std::string_view category_column, std::string_view id_column,
                                                 std::size_t first_parameter) {
  // Arguments are checked before the empty-list return, so a wrong type or column throws even when
  // no category is adult.
  if (type != "live" && type != "vod" && type != "series")
    throw std::invalid_argument("unknown category type: " + std::string(type));
  RequireColumn(category_column, "category column");
  RequireColumn(id_column, "id column");
  if (adult_ids.empty()) return std::string();
  std::string id_list;
  std::size_t next = first_parameter;
  for (std::size_t i = 0; i < adult_ids.size(); ++i) {
    if (i > 0) id_list.push_back(',');
    id_list += "@p" + std::to_string(next++);
  }
  const std::string server_parameter = "@p" + std::to_string(next);
  const std::string category(category_column), id(id_column);
  // The IS NULL branch is needed because NULL NOT IN (...) yields NULL, which would drop rows
  // without a category. Both lists reuse the same parameter names, so each id is bound once.
  return " AND (" + category + " IS NULL" + " OR " + category + " NOT IN (" + id_list + "))" + " AND " + id +
         " NOT IN (SELECT content_id FROM content_categories " + "WHERE server_id=" + server_parameter +
         " AND content_type='" + std::string(type) + "' " + "AND cat_id IN (" + id_list + "))";
}

}  // namespace morvanta::providers
