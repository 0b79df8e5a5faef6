#pragma once
// Ready replies that route handlers return: a JSON document, or the API's one error shape
// {"code": key} / {"code": key, "args": …}. Content type exactly "application/json".
#include <optional>
#include <string>

#include "contract/json_record.h"
#include "host/http_message.h"

namespace morvanta::contract {

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kJsonUtf8ContentType = "application/json; charset=utf-8";

class JsonResults {
 public:
  // Status 200 with the node's compact text (members in the node's order); no node gives "null".
  // Only insertion-ordered nodes: a node that sorts its members would reorder the reply.
  static host::Reply Node(const Json& node);
  static host::Reply Node(const nlohmann::json& node) = delete;
  static host::Reply Node(std::nullopt_t);

  // The given status (passed through unchecked) with {"code": key}; an absent key is null.
  static host::Reply Coded(int status, std::optional<std::string> key);

  // The given status with {"code": key, "args": args}, "args" written unchanged.
  static host::Reply Coded(int status, std::optional<std::string> key, const Json& args);
};

// The contract's own typed replies: records written with the default escaping (characters
// outside printable ASCII and " < > & ' + ` as \uXXXX), status 200, content type
// "application/json; charset=utf-8".
class AppJsonContext {
 public:
  template <class T>
  static std::string Write(const T& value) {
    std::string out;
    JsonWriter writer(out, JsonEscaping::kDefault);
    WriteJsonValue(writer, value);
    return out;
  }

  template <class T>
  static host::Reply Reply(const T& value) {
    return host::Reply::Text(200, Write(value), std::string(kJsonUtf8ContentType));
  }
};

// A plain record reply: the record written with the HTTP JSON settings (minimal escaping),
// status 200, content type "application/json; charset=utf-8". The binder writes handlers'
// record results with it.
template <class T>
host::Reply PlainRecordReply(const T& value) {
  return host::Reply::Text(200, HttpJson::Write(value), std::string(kJsonUtf8ContentType));
}

}  // namespace morvanta::contract
