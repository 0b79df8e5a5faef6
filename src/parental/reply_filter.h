#pragma once
// The catalogue-reply filter of the parental gate, working on the reply's text: the rows that
// the rules block are cut out and every other row keeps its exact bytes, so a reply loses only
// what it must and a large list is never rebuilt as a document.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "parental/parental_rules.h"

namespace morvanta::parental {

class ReplyFilter {
 public:
  // None when `body` is not one valid JSON document. Otherwise the text of
  // `rules.Filter(document, …)`: a top-level array without its blocked objects (other elements
  // kept in order), "{}" for a blocked object, and `body` itself when nothing was removed.
  // `rate_category_name`: a child's rows are rated by their "category_name" too (a provider's
  // category objects, which name themselves there).
  static std::optional<std::string> Apply(const ParentalRules& rules, std::string_view body,
                                          std::optional<std::string_view> fallback_type,
                                          std::optional<std::int64_t> fallback_server, bool rate_category_name = false);
  // The same, with the rules asked for only once the body has been read, so that they may still
  // be loading meanwhile; `child` is what they will answer to IsChild(). A body that does not
  // parse never asks for them.
  static std::optional<std::string> Apply(const std::function<const ParentalRules&()>& rules, bool child,
                                          std::string_view body, std::optional<std::string_view> fallback_type,
                                          std::optional<std::int64_t> fallback_server, bool rate_category_name = false);
};

}  // namespace morvanta::parental
