#pragma once
// Records of the JSON contract and how they are read and written.
//
// A record is a plain struct whose snake_case members are its JSON names, declared once with
// MORVANTA_RECORD after the struct, in the struct's namespace:
//
//   struct ConnectBody {
//     std::optional<std::string> server_url, username, password, name;
//     bool operator==(const ConnectBody&) const = default;
//   };
//   MORVANTA_RECORD(ConnectBody, server_url, username, password, name)
//
// The member list is the declaration order, which is the order of writing. Member types:
// bool, std::int32_t, std::int64_t, double, std::optional<...> of these ("or null"),
// std::optional<std::string> (a string: null when missing), std::vector<std::int64_t>,
// std::vector<std::optional<std::string>>, and other records. A default member initializer is the
// member's declared default when a body does not name it; otherwise a missing member is empty
// (null, 0 or false). Members computed from others are listed with MORVANTA_RECORD_COMPUTED
// (const member functions, written after the stored members, never read).
//
// Reading (the HTTP JSON settings, every request body): names matched without regard to case,
// numbers also from JSON strings whose whole text is a JSON number, unknown members skipped,
// members read in document order (a member named twice is read twice: each occurrence must fit
// and the last one stands), integers without fraction or exponent and within their
// width, booleans only true/false, strings only strings or null, null refused for members that
// cannot hold it. The document itself: no comments, no trailing commas, nesting at most 64 deep.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "contract/json_writer.h"

namespace morvanta::contract {

using Json = nlohmann::ordered_json;

// Why a JSON text did not read as the wanted type. `message` names the place ("$.server_id").
struct JsonReadError {
  std::string message;
};

// Parses a whole JSON document with the contract's document rules (no comments, no trailing
// commas, at most 64 levels of nesting, valid UTF-8, a leading byte-order mark skipped).
// Returns false and fills `error` when the text is not such a document. Object members are kept
// exactly as sent, in document order, a repeated name included: walk objects with iterators
// (as the readers do); `operator[]` and `find` see only a name's first occurrence.
bool ParseJsonDocument(std::string_view text, Json& out, JsonReadError& error);

// ASCII comparison without regard to case, for member names.
bool JsonNameEquals(std::string_view a, std::string_view b);

template <class Record, class Member>
struct RecordField {
  std::string_view name;
  Member Record::*member;
};

template <class Record, class Value>
struct ComputedField {
  std::string_view name;
  Value (Record::*getter)() const;
};

template <class T>
concept JsonRecord = requires { MorvantaRecordFields(static_cast<const T*>(nullptr)); };

template <class T>
concept HasComputedFields = requires { MorvantaRecordComputed(static_cast<const T*>(nullptr)); };

// The record's type name as logs write it ("ChannelOrderBody").
template <JsonRecord T>
constexpr std::string_view RecordName() {
  return MorvantaRecordName(static_cast<const T*>(nullptr));
}

namespace json_detail {

struct ReadContext {
  JsonReadError& error;
  // Where the reader is: member names and array indexes, turned into "$.a[2]" only on failure.
  struct Step {
    std::string_view name;
    std::size_t index = 0;
  };
  std::vector<Step> path;

  bool Fail(std::string_view what);
};

// Text of a JSON string that must be a JSON number: true and the parts when it is one.
struct NumberText {
  bool negative = false;
  std::string_view integer_digits;
  bool has_fraction_or_exponent = false;
};
bool ScanJsonNumber(std::string_view text, NumberText& out);
bool ReadInt64(const Json& node, std::int64_t min, std::int64_t max, std::int64_t& out, ReadContext& ctx);
bool ReadDouble(const Json& node, double& out, ReadContext& ctx);

template <class T>
struct Value;

template <>
struct Value<bool> {
  static bool Read(const Json& node, bool& out, ReadContext& ctx) {
    if (!node.is_boolean()) return ctx.Fail("expected true or false");
    out = node.get<bool>();
    return true;
  }
  static void Write(JsonWriter& w, bool v) { w.Bool(v); }
};

template <>
struct Value<std::int64_t> {
  static bool Read(const Json& node, std::int64_t& out, ReadContext& ctx) {
    return ReadInt64(node, INT64_MIN, INT64_MAX, out, ctx);
  }
  static void Write(JsonWriter& w, std::int64_t v) { w.Int(v); }
};

template <>
struct Value<std::int32_t> {
  static bool Read(const Json& node, std::int32_t& out, ReadContext& ctx) {
    std::int64_t wide = 0;
    if (!ReadInt64(node, INT32_MIN, INT32_MAX, wide, ctx)) return false;
    out = static_cast<std::int32_t>(wide);
    return true;
  }
  static void Write(JsonWriter& w, std::int32_t v) { w.Int(v); }
};

template <>
struct Value<double> {
  static bool Read(const Json& node, double& out, ReadContext& ctx) { return ReadDouble(node, out, ctx); }
  static void Write(JsonWriter& w, double v) { w.Double(v); }
};

// A plain string is write-only: contract strings that are read are std::optional<std::string>.
template <>
struct Value<std::string> {
  static void Write(JsonWriter& w, const std::string& v) { w.String(v); }
};

template <>
struct Value<std::optional<std::string>> {
  static bool Read(const Json& node, std::optional<std::string>& out, ReadContext& ctx) {
    if (node.is_null()) {
      out.reset();
      return true;
    }
    if (!node.is_string()) return ctx.Fail("expected a string or null");
    out = node.get_ref<const std::string&>();
    return true;
  }
  static void Write(JsonWriter& w, const std::optional<std::string>& v) {
    if (v) w.String(*v); else w.Null();
  }
};

template <class T>
struct Value<std::optional<T>> {
  static bool Read(const Json& node, std::optional<T>& out, ReadContext& ctx) {
    if (node.is_null()) {
      out.reset();
      return true;
    }
    T value{};
    if (!Value<T>::Read(node, value, ctx)) return false;
    out = std::move(value);
    return true;
  }
  static void Write(JsonWriter& w, const std::optional<T>& v) {
    if (v) Value<T>::Write(w, *v); else w.Null();
  }
};

template <class T>
struct Value<std::vector<T>> {
  static bool Read(const Json& node, std::vector<T>& out, ReadContext& ctx) {
    if (!node.is_array()) return ctx.Fail("expected an array");
    std::vector<T> values;
    values.reserve(node.size());
    ctx.path.push_back({});
    for (std::size_t i = 0; i < node.size(); ++i) {
      ctx.path.back().index = i;
      T value{};
      if (!Value<T>::Read(node[i], value, ctx)) return false;
      values.push_back(std::move(value));
    }
    ctx.path.pop_back();
    out = std::move(values);
    return true;
  }
  static void Write(JsonWriter& w, const std::vector<T>& v) {
    w.BeginArray();
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) w.Comma();
      Value<T>::Write(w, v[i]);
    }
    w.EndArray();
  }
};

template <JsonRecord T>
struct Value<T> {
  static bool Read(const Json& node, T& out, ReadContext& ctx) {
    if (!node.is_object()) return ctx.Fail("expected an object");
    T record{};
    const auto fields = MorvantaRecordFields(static_cast<const T*>(nullptr));
    for (auto it = node.begin(); it != node.end(); ++it) {
      const std::string& key = it.key();
      bool ok = true;
      bool found = false;
      std::apply(
          [&](const auto&... field) {
            ((found || !JsonNameEquals(field.name, key)
                  ? void()
                  : (void)(found = true, ctx.path.push_back({field.name}),
                           ok = Value<std::remove_cvref_t<decltype(record.*(field.member))>>::Read(
                               it.value(), record.*(field.member), ctx),
                           ok ? ctx.path.pop_back() : void())),
             ...);
          },
          fields);
      if (!ok) return false;
    }
    out = std::move(record);
    return true;
  }

  static void Write(JsonWriter& w, const T& record) {
    w.BeginObject();
    bool first = true;
    std::apply(
        [&](const auto&... field) {
          ((first ? void(first = false) : w.Comma(), w.Name(field.name),
            Value<std::remove_cvref_t<decltype(record.*(field.member))>>::Write(w, record.*(field.member))),
           ...);
        },
        MorvantaRecordFields(static_cast<const T*>(nullptr)));
    if constexpr (HasComputedFields<T>) {
      std::apply(
          [&](const auto&... field) {
            ((w.Comma(), w.Name(field.name),
              Value<std::remove_cvref_t<decltype((record.*(field.getter))())>>::Write(w, (record.*(field.getter))())),
             ...);
          },
          MorvantaRecordComputed(static_cast<const T*>(nullptr)));
    }
    w.EndObject();
  }
};

}  // namespace json_detail

// Reads `T` from a parsed JSON value with the HTTP JSON settings. The literal null is not a
// value: callers decide what an absent value means.
template <class T>
bool ReadJsonValue(const Json& node, T& out, JsonReadError& error) {
  json_detail::ReadContext ctx{error};
  return json_detail::Value<T>::Read(node, out, ctx);
}

// Writes `value` compactly with the given escaping.
template <class T>
void WriteJsonValue(JsonWriter& writer, const T& value) {
  json_detail::Value<T>::Write(writer, value);
}

// The HTTP JSON settings: reading every request body, writing plain-record replies (minimal
// escaping).
class HttpJson {
 public:
  // Reads a whole JSON text as `T`. Returns none for the literal null; false with `error` filled
  // when the text is not JSON or does not fit `T`.
  template <class T>
  static bool Read(std::string_view text, std::optional<T>& out, JsonReadError& error) {
    Json node;
    if (!ParseJsonDocument(text, node, error)) return false;
    if (node.is_null()) {
      out.reset();
      return true;
    }
    T value{};
    if (!ReadJsonValue(node, value, error)) return false;
    out = std::move(value);
    return true;
  }

  // The compact JSON text of `value`, strings escaped minimally.
  template <class T>
  static std::string Write(const T& value) {
    std::string out;
    JsonWriter writer(out, JsonEscaping::kMinimal);
    WriteJsonValue(writer, value);
    return out;
  }
};

}  // namespace morvanta::contract

// ---- declaration macros -------------------------------------------------------------------
#define MORVANTA_PARENS ()
#define MORVANTA_EXPAND(...) MORVANTA_EXPAND3(MORVANTA_EXPAND3(MORVANTA_EXPAND3(MORVANTA_EXPAND3(__VA_ARGS__))))
#define MORVANTA_EXPAND3(...) MORVANTA_EXPAND2(MORVANTA_EXPAND2(MORVANTA_EXPAND2(MORVANTA_EXPAND2(__VA_ARGS__))))
#define MORVANTA_EXPAND2(...) MORVANTA_EXPAND1(MORVANTA_EXPAND1(MORVANTA_EXPAND1(MORVANTA_EXPAND1(__VA_ARGS__))))
#define MORVANTA_EXPAND1(...) __VA_ARGS__
#define MORVANTA_FOR_EACH(macro, ...) __VA_OPT__(MORVANTA_EXPAND(MORVANTA_FOR_EACH_HELPER(macro, __VA_ARGS__)))
#define MORVANTA_FOR_EACH_HELPER(macro, first, ...) \
  macro(first) __VA_OPT__(, MORVANTA_FOR_EACH_AGAIN MORVANTA_PARENS(macro, __VA_ARGS__))
#define MORVANTA_FOR_EACH_AGAIN() MORVANTA_FOR_EACH_HELPER

#define MORVANTA_RECORD_FIELD(member)                                                        \
  ::morvanta::contract::RecordField<MorvantaRecordType, decltype(MorvantaRecordType::member)> { \
    #member, &MorvantaRecordType::member                                                     \
  }
#define MORVANTA_RECORD_GETTER(member)                                                        \
  ::morvanta::contract::ComputedField<MorvantaRecordType,                                     \
                                      decltype(std::declval<const MorvantaRecordType&>().member())> { \
    #member, &MorvantaRecordType::member                                                       \
  }

// Declares the JSON form of record `Type`: its members in declaration order.
#define MORVANTA_RECORD(Type, ...)                                             \
  [[maybe_unused]] inline auto MorvantaRecordFields(const Type*) {             \
    using MorvantaRecordType = Type;                                           \
    return std::make_tuple(MORVANTA_FOR_EACH(MORVANTA_RECORD_FIELD, __VA_ARGS__)); \
  }                                                                            \
  [[maybe_unused]] constexpr std::string_view MorvantaRecordName(const Type*) { return #Type; }

// Declares members of `Type` computed by const member functions of the same name: written after
// the stored members, never read.
#define MORVANTA_RECORD_COMPUTED(Type, ...)                                    \
  [[maybe_unused]] inline auto MorvantaRecordComputed(const Type*) {           \
    using MorvantaRecordType = Type;                                           \
    return std::make_tuple(MORVANTA_FOR_EACH(MORVANTA_RECORD_GETTER, __VA_ARGS__)); \
  }
