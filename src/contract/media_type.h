#pragma once
// Media types of request bodies ("application/json; charset=utf-8"), as the router and the
// binder judge them.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvanta::contract {

struct MediaType {
  std::string type;     // lower-case, e.g. "application"
  std::string subtype;  // lower-case, e.g. "json" or "vnd.example+json"
  std::vector<std::pair<std::string, std::string>> parameters;  // names lower-case, values unquoted

  // Parses "type/subtype *(; name=value)"; none when the text is not a media type.
  static std::optional<MediaType> Parse(std::string_view text);

  // The value of parameter `name` (without regard to case); none when absent.
  std::optional<std::string> Parameter(std::string_view name) const;

  // "application/json" or any type whose subtype ends in "+json".
  bool IsJson() const;
  // "multipart/form-data".
  bool IsMultipartForm() const;
  // "multipart/form-data" or "application/x-www-form-urlencoded".
  bool IsForm() const;
};

}  // namespace morvanta::contract
