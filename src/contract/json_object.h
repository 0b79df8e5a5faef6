#pragma once
// A free-form JSON object body (settings, downloads, pause and picture reports): the document as
// sent, whose keys the handler looks up without regard to letter case.
#include <string_view>

#include "contract/json_record.h"

namespace morvanta::contract {

struct JsonObject {
  Json node = Json::object();

  // The value of the last member whose name equals `name` without regard to ASCII letter case;
  // nullptr when there is none.
  const Json* Find(std::string_view name) const;

  bool operator==(const JsonObject&) const = default;
};

// The type name as logs write it.
constexpr std::string_view kJsonObjectTypeName = "JsonObject";

namespace json_detail {
template <>
struct Value<JsonObject> {
  // Keeps the document with one member per name as spelled: a name given more than once keeps
  // only its last occurrence (value and place), so lookups agree with reading in document order.
  static bool Read(const Json& node, JsonObject& out, ReadContext& ctx);
  static void Write(JsonWriter& w, const JsonObject& v) { w.Node(v.node); }
};
}  // namespace json_detail

}  // namespace morvanta::contract
