#pragma once
// A provider's JSON answer read with the text of its numbers: where a number reads back
// differently from how the provider wrote it ("1.50" is kept as 1.5, "-0" as 0, "1e3" as 1000.0),
// the written text is remembered beside the parsed value.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace morvanta::providers {

class NumberSpellings;

// A parsed answer and the written text of its numbers; `value` is null when the text is not JSON.
struct SpelledJson {
  std::shared_ptr<const nlohmann::ordered_json> value;
  std::shared_ptr<const NumberSpellings> spellings;
};

class NumberSpellings {
 public:
  using Json = nlohmann::ordered_json;

  // Parses `text` as JSON (no comments). Every number of the result whose compact JSON text
  // differs from the text it was written with has that text in the spellings, found by its node.
  static SpelledJson Parse(std::string_view text);

  // The text `node` (a node of the parsed value) was written with, when that differs from its
  // compact JSON text; none otherwise.
  std::optional<std::string_view> Find(const Json* node) const;

 private:
  std::unordered_map<const Json*, std::string> written_;
};

}  // namespace morvanta::providers
