#include "contract/json_object.h"

namespace morvanta::contract {

const Json* JsonObject::Find(std::string_view name) const {
  const Json* found = nullptr;
  if (!node.is_object()) return nullptr;
  for (auto it = node.begin(); it != node.end(); ++it)
    if (JsonNameEquals(it.key(), name)) found = &it.value();
  return found;
}

}  // namespace morvanta::contract
