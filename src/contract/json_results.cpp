/*
 * Builds replies from JSON nodes: each coded form assembles an insertion-ordered object, and one
 * helper writes it with default escaping and hands the text to the reply.
 */
#include "contract/json_results.h"

namespace morvanta::contract {
namespace {

host::Reply NodeReply(int status, const Json& node) {
  std::string body;
  JsonWriter writer(body, JsonEscaping::kDefault);
  writer.Node(node);
  return host::Reply::Text(status, std::move(body), std::string(kJsonContentType));
}

}  // namespace

host::Reply JsonResults::Node(const Json& node) { return NodeReply(200, node); }
host::Reply JsonResults::Node(std::nullopt_t) {
  return host::Reply::Text(200, "null", std::string(kJsonContentType));
}

host::Reply JsonResults::Coded(int status, std::optional<std::string> key) {
  Json error = Json::object();
  // The member is written even without a key, giving {"code":null}.
  error["code"] = key ? Json(*key) : Json(nullptr);
  return NodeReply(status, error);
}

host::Reply JsonResults::Coded(int status, std::optional<std::string> key, const Json& args) {
  Json error = Json::object();
  error["code"] = key ? Json(*key) : Json(nullptr);
  // Assigned after "code", so insertion order puts it second in the text.
  error["args"] = args;
  return NodeReply(status, error);
}

}  // namespace morvanta::contract
