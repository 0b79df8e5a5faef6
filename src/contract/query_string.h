#pragma once
// The query string of a request as the binder reads it: keys compared without regard to case,
// a key given several times read as its non-empty values joined with ",".
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvanta::contract {

class QueryString {
 public:
  // Splits the raw query (without "?") at "&"; each part is "name=value" or a bare "name" (an
  // empty value). Names and values are percent-decoded with "+" as a blank and made valid UTF-8.
  static QueryString Parse(std::string_view raw);

  // None when no key equals `name` (without regard to case); otherwise the non-empty values of
  // every such key joined with "," (the empty text when all of them are empty).
  std::optional<std::string> Get(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace morvanta::contract
