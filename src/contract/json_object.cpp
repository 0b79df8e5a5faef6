#include "contract/json_object.h"

namespace morvanta::contract {

const Json* JsonObject::Find(std::string_view name) const {
  const Json* found = nullptr;
  if (!node.is_object()) return nullptr;
  for (auto it = node.begin(); it != node.end(); ++it)
    if (JsonNameEquals(it.key(), name)) found = &it.value();
  return found;
}

namespace {

// The node with each object's repeated names folded into one member, which stands where the
// name was last given, with that occurrence's value.
Json FoldRepeatedNames(const Json& node) {
  if (node.is_object()) {
    Json folded = Json::object();
    for (auto it = node.begin(); it != node.end(); ++it) {
      folded.erase(it.key());
      folded[it.key()] = FoldRepeatedNames(it.value());
    }
    return folded;
  }
  if (node.is_array()) {
    Json folded = Json::array();
    for (const Json& element : node) folded.push_back(FoldRepeatedNames(element));
    return folded;
  }
  return node;
}

}  // namespace

namespace json_detail {

bool Value<JsonObject>::Read(const Json& node, JsonObject& out, ReadContext& ctx) {
  if (!node.is_object()) return ctx.Fail("expected an object");
  out.node = FoldRepeatedNames(node);
  return true;
}

}  // namespace json_detail
}  // namespace morvanta::contract
