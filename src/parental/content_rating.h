#pragma once
// The minimum viewer age a catalogue item or a category calls for, read from the many forms
// providers use: classification words ("PG", "TV-MA"), bare numbers ("16+", "R18"), and words in
// a category name, genre or title ("Horror", "Adult"). "No age" (nothing rated the item) is a
// value of its own and is never the same as 0. Pure and stateless; the two tables are fixed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvanta::parental {

using Age = std::optional<std::int32_t>;
using Json = nlohmann::ordered_json;

// The texts of a row that carry an age, each none when the row lacks it. `category_name` is the
// name of a provider's category object as it first comes through, rated like "name".
struct RatedTexts {
  std::optional<std::string> age_rating, age, genre, name, title, category_name;
};

class ContentRating {
 public:
  // Texts are folded as CatalogueFilters::Folded folds category names (the Turkish capital dotted
  // and small dotless I read as "i") before any word is looked for.
  //
  // A rating text: a classification word (exact after trimming and lower-casing), else a run of
  // one or two digits up to 21 (a larger number gives no age), else the keywords of FromText.
  static Age Parse(std::optional<std::string_view> text);

  // A free text (category name, genre, title): 18 for an adult category name, else the age of
  // the first keyword it contains, else no age.
  static Age FromText(std::optional<std::string_view> text);

  // The highest age any of "age_rating", "age" (Parse) and "genre", "name", "title" (FromText)
  // calls for; no age when none of them rates the row.
  static Age Required(const Json& row);
  static Age Required(const RatedTexts& texts);

  // True when a viewer of `limit` may see an item rated `rating`; an unrated item always.
  static bool Allows(std::int32_t limit, Age rating) { return !rating || limit >= *rating; }

  // The larger of the ages present; no age when neither is.
  static Age Higher(Age a, Age b);

  // The text of a JSON value: a string's own text, any other value's compact JSON text with the
  // double quotes at both of its ends removed; none for a null or absent value.
  static std::optional<std::string> Text(const Json* value);
};

}  // namespace morvanta::parental
