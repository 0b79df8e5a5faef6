/*
 * Reads single values of a provider answer by first turning them into text and then parsing that
 * text. Both number readers go through Text, so a quoted number and a bare one follow the same
 * rules. Nothing is cached, and absence passes through as an empty optional.
 */
#include "providers/xtream_values.h"

#include "contract/value_parsers.h"

namespace morvanta::providers {

std::optional<std::string> XtreamValues::Text(const Json* value, const NumberSpellings* spellings) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  // The recorded spelling comes first because a parsed number has lost its written form: 1.50
  // would be dumped as "1.5".
  if (spellings != nullptr && value->is_number()) {
    if (const auto written = spellings->Find(value)) return std::string(*written);
  }
  // With the replace handler, invalid UTF-8 inside a nested value becomes U+FFFD; the default
  // handler would throw.
  std::string text = value->dump(-1, ' ', false, Json::error_handler_t::replace);
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && text[begin] == '"') ++begin;
  while (end > begin && text[end - 1] == '"') --end;
  return text.substr(begin, end - begin);
}

std::optional<std::int64_t> XtreamValues::Number(const Json* value, const NumberSpellings* spellings) {
  const std::optional<std::string> text = Text(value, spellings);
  if (!text) return std::nullopt;
  return contract::ValueParsers::Int64(*text);
}

std::optional<double> XtreamValues::Numeric(const Json* value, const NumberSpellings* spellings) {
  const std::optional<std::string> text = Text(value, spellings);
  if (!text) return std::nullopt;
  return contract::ValueParsers::Double(*text);
}

// The pointer refers into object and is valid only as long as that object is alive and unchanged.
const XtreamValues::Json* XtreamValues::Member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace morvanta::providers
