#pragma once
// Catalogue rules that every list applies the same way: which provider categories count as
// adult, the SQL conditions that keep adult items and channels without guide data out of a list
// query, how a yes/no query value is read, and the key under which film titles that differ only
// by edition or quality markers count as one title. Stateless.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "data/database.h"

namespace morvanta::providers {

class CatalogueFilters {
 public:
  // `text` with the Turkish İ (U+0130) and ı (U+0131) replaced by "i", then lower-cased by the
  // locale-independent Unicode rules.
  static std::string Folded(std::string_view text);

  // True when the folded name contains one of the folded adult words ("for adult", "18+", "xxx",
  // "erotic", "porno", "mature", "yetişkin"); plain containment. None gives false.
  static bool IsAdultCategory(std::optional<std::string_view> name);
  // The same test for a text that is already in its Folded form.
  static bool IsAdultFolded(std::string_view folded);
  // The adult words in their Folded form.
  static const std::vector<std::string>& FoldedAdultWords();

  // True for "1", and for "true", "yes" and "on" in any ASCII letter case; false for anything
  // else (blanks around them included) and for none.
  static bool Flag(std::optional<std::string_view> value);

  // A condition to append to a WHERE clause that keeps only channels with at least one guide
  // entry under their provider guide id or their key "xtream:<server id>:<stream id>".
  // `alias` is the channels table's name or alias in the query ("channels", "c"); anything but
  // a plain SQL name is refused with std::invalid_argument.
  static std::string HasEpgClause(std::string_view alias);

  // The de-duplication key of a film title: edition and quality markers and bracketed parts
  // removed, blanks collapsed, blanks and dashes trimmed, lower-cased. None gives "".
  static std::string TitleKey(std::optional<std::string_view> title);

  // The `cat_id` of every category of that server and type ("live", "vod" or "series") whose
  // name is adult, in the database's row order. Database failures pass on.
  static std::vector<std::string> AdultCategoryIds(const data::Database& database, int64_t server_id,
                                                   std::string_view type, std::stop_token stop);
  // The same on the caller's connection.
  static std::vector<std::string> AdultCategoryIds(data::Connection& connection, int64_t server_id,
                                                   std::string_view type);

  // The condition to append to a list query's WHERE clause that keeps items of the server's
  // adult categories out (see AdultExclusionText). The adult ids and then the server id are
  // appended to `parameters`, their names continuing its numbering; with no adult category the
  // text is empty and `parameters` unchanged. The columns and type are the calling code's own
  // constants and are written into the text; the values travel only as parameters.
  static std::string AdultExclusion(const data::Database& database, int64_t server_id, std::string_view type,
                                    std::string_view category_column, std::string_view id_column,
                                    data::DbArgs& parameters, std::stop_token stop);
  // The same on the caller's connection, so that a list takes one connection for all it reads.
  static std::string AdultExclusion(data::Connection& connection, int64_t server_id, std::string_view type,
                                    std::string_view category_column, std::string_view id_column,
                                    data::DbArgs& parameters);

  // The condition that keeps a list query's rows out of the given adult categories: rows with
  // no category, or whose category column is not one of `adult_ids` and whose id column is not
  // linked to one of them in content_categories. The ids and then `server_id` become parameters
  // "@p<first_parameter>", "@p<first_parameter+1>", …, which the caller binds in that order.
  // Empty text when `adult_ids` is empty. `type` must be "live",
  // "vod" or "series" and the columns plain SQL names ("category_id", "c.stream_id"), otherwise
  // std::invalid_argument.
  static std::string AdultExclusionText(const std::vector<std::string>& adult_ids, std::string_view type,
                                        std::string_view category_column, std::string_view id_column,
                                        std::size_t first_parameter);
};

}  // namespace morvanta::providers
