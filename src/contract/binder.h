#pragma once
// Request binding: the readers that fill a handler's parameters from a request, in the handler's
// order, with the API's refusals (400/415, empty body, debug events 1 to 8), and the writing of
// what the handler returns. Routes are declared with these readers in a route table (router.h):
//
//   group.Get("/{seriesId:long}/episodes", ListEpisodes,
//             Service(secrets), Service(db), RequiredLong("seriesId"), RequiredLong("server_id"),
//             OptionalInt("season"), Cancel());
//
// calls  host::Reply ListEpisodes(ISubscriptionSecrets&, Database&, std::int64_t series_id,
//                                  std::int64_t server_id, std::optional<std::int32_t> season,
//                                  std::stop_token);
//
// Readers and what the handler receives:
//   Service(x)            x by reference (any service object; never fails)
//   Cancel()              std::stop_token of the request (fires when the client goes away)
//   HttpRequest()         const host::Request&
//   RequiredLong(n)       std::int64_t   missing: 400 + event 4; unparsable: 400 + event 3;
//   RequiredInt(n)        std::int32_t   present but empty: 0
//   RequiredText(n)       std::string    missing: 400 + event 4; empty is the empty text
//   OptionalLong(n)       std::optional<std::int64_t>  missing or empty: none;
//   OptionalInt(n)        std::optional<std::int32_t>  unparsable: 400 without an event
//   OptionalBool(n)       std::optional<bool>
//   OptionalDouble(n)     std::optional<double>
//   OptionalText(n)       std::optional<std::string>   missing: none; empty: the empty text
//   RequiredBody<T>()     T              a JSON body (a record or JsonObject); see ReadBody
//   OptionalBody<T>()     std::optional<T>
//   DeclaredBody<T>(required)  as the two above for a parameter explicitly marked as the body
//   OptionalFile(n)       std::optional<UploadedFile>  the first file part named n of a form
//
// A simple value (n) is the route value when the route pattern names a parameter n (without
// regard to case), otherwise the query value n (keys without regard to case, repeated keys'
// non-empty values joined with ","). The two are never combined. Simple values that fail are all
// reported, then the request ends with 400; a body or form that fails ends the request at once.
//
// Shapes shared by several groups: (Service(db), RequiredLong("server_id"), Cancel()) for the
// routes reading one account from the query; (Service(db), Cancel()) for the parameterless
// listings, which never refuse; and no readers at all for GET /health (health_route.h).
//
// A handler returns host::Reply (JsonResults, AppJsonContext::Reply, a file reply, ...) or a
// record, which is written with the HTTP JSON settings and "application/json; charset=utf-8".
// Exceptions from a handler pass through the router unchanged (the server answers 500).
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "contract/binding_log.h"
#include "contract/form_reader.h"
#include "contract/json_object.h"
#include "contract/json_record.h"
#include "contract/json_results.h"
#include "contract/query_string.h"
#include "contract/route_pattern.h"
#include "contract/value_parsers.h"
#include "host/http_message.h"

namespace morvanta::contract {

// Per-request state shared by the readers of one route.
struct BindContext {
  const host::Request& request;
  const RouteValues& route_values;
  const QueryString& query;
  const LogOrThrowExceptionHelper& log;
  bool failed = false;       // a simple value failed: 400 once every value has been read
  int end_status = 0;        // a body or form failed: the status that ends the request now
};

namespace binding {

// The request's Content-Type; none when the header is absent or blank.
std::optional<std::string> ContentTypeOf(const host::Request& request);

// True when the request announces a body (a Content-Length above 0, or chunked transfer).
bool CanCarryBody(const host::Request& request);

// Reads the JSON text of a request body for a body parameter. Returns false and sets the end
// status (415 or 400) after reporting event 6 or 2 when it cannot; `text` is empty with `present`
// false when the request carries no body.
bool ReadBodyText(BindContext& ctx, std::string_view type_name, std::string_view name, bool& present,
                  std::string& text);

// The raw text of a simple value: the route value or the joined query value; none when missing.
std::optional<std::string> RawValue(const BindContext& ctx, const std::string& name, bool from_route);

// The form's first file named `name`; false with the end status set when the form is refused.
bool ReadFormFile(BindContext& ctx, std::string_view name, std::optional<UploadedFile>& out);

// A simple value read from the route or the query.
struct SimpleValue {
  std::string name;
  bool from_route = false;
  void Prepare(const RoutePattern& pattern) { from_route = pattern.HasParameter(name); }
  std::optional<std::string> Raw(const BindContext& ctx) const { return RawValue(ctx, name, from_route); }
};

template <class T, std::optional<T> (*Parse)(std::string_view), const char* kTypeName>
struct RequiredNumber : SimpleValue {
  using Value = T;
  bool Read(BindContext& ctx, std::optional<Value>& out) const {
    const auto raw = Raw(ctx);
    if (!raw) {
      ctx.log.RequiredParameterNotProvided(kTypeName, name, "route or query string");
      ctx.failed = true;
      return true;
    }
    if (raw->empty()) {
      out = T{};
      return true;
    }
    out = Parse(*raw);
    if (!out) {
      ctx.log.ParameterBindingFailed(kTypeName, name, *raw);
      ctx.failed = true;
    }
    return true;
  }
};

template <class T, std::optional<T> (*Parse)(std::string_view)>
struct OptionalValue : SimpleValue {
  using Value = std::optional<T>;
  bool Read(BindContext& ctx, std::optional<Value>& out) const {
    const auto raw = Raw(ctx);
    if (!raw || raw->empty()) {
      out.emplace();
      return true;
    }
    auto value = Parse(*raw);
    if (!value) {
      ctx.failed = true;  // malformed optional values are refused without an event
      return true;
    }
    out.emplace(std::move(value));
    return true;
  }
};

inline constexpr char kLongWord[] = "long";
inline constexpr char kIntWord[] = "int";

struct RequiredTextValue : SimpleValue {
  using Value = std::string;
  bool Read(BindContext& ctx, std::optional<Value>& out) const {
    auto raw = Raw(ctx);
    if (!raw) {
      ctx.log.RequiredParameterNotProvided("string", name, "route or query string");
      ctx.failed = true;
      return true;
    }
    out = std::move(*raw);
    return true;
  }
};

struct OptionalTextValue : SimpleValue {
  using Value = std::optional<std::string>;
  bool Read(BindContext& ctx, std::optional<Value>& out) const {
    out.emplace(Raw(ctx));
    return true;
  }
};

template <class S>
struct ServiceValue {
  using Value = std::reference_wrapper<S>;
  S* service;
  void Prepare(const RoutePattern&) {}
  bool Read(BindContext&, std::optional<Value>& out) const {
    out.emplace(*service);
    return true;
  }
};

struct CancelValue {
  using Value = std::stop_token;
  void Prepare(const RoutePattern&) {}
  bool Read(BindContext& ctx, std::optional<Value>& out) const {
    out.emplace(ctx.request.cancel);
    return true;
  }
};

struct RequestValue {
  using Value = std::reference_wrapper<const host::Request>;
  void Prepare(const RoutePattern&) {}
  bool Read(BindContext& ctx, std::optional<Value>& out) const {
    out.emplace(ctx.request);
    return true;
  }
};

template <class T>
constexpr std::string_view BodyTypeName() {
  if constexpr (std::is_same_v<T, JsonObject>) return kJsonObjectTypeName;
  else return RecordName<T>();
}

// A JSON body of type T (a record or JsonObject). Optional: the handler receives
// std::optional<T>; required: T.
template <class T, bool kRequired>
struct BodyValue {
  using Value = std::conditional_t<kRequired, T, std::optional<T>>;
  std::string name = "body";
  bool inferred = true;  // false for a parameter explicitly marked as the body
  void Prepare(const RoutePattern&) {}

  bool Read(BindContext& ctx, std::optional<Value>& out) const {
    std::string type_name(BodyTypeName<T>());
    if (!kRequired) type_name.push_back('?');
    bool present = false;
    std::string text;
    if (!ReadBodyText(ctx, type_name, name, present, text)) return false;
    std::optional<T> value;
    if (present) {
      JsonReadError error;
      if (!HttpJson::Read<T>(text, value, error)) {
        ctx.log.InvalidJsonRequestBody(type_name, name, error.message);
        ctx.end_status = 400;
        return false;
      }
    }
    if (!value) {
      if constexpr (kRequired) {
        if (inferred) ctx.log.ImplicitBodyNotProvided(name);
        else ctx.log.RequiredParameterNotProvided(type_name, name, "body");
        ctx.end_status = 400;
        return false;
      } else {
        out.emplace();
        return true;
      }
    } else {
      out.emplace(std::move(*value));
    }
    return true;
  }
};

struct FileValue {
  using Value = std::optional<UploadedFile>;
  std::string name;
  void Prepare(const RoutePattern&) {}
  bool Read(BindContext& ctx, std::optional<Value>& out) const {
    std::optional<UploadedFile> file;
    if (!ReadFormFile(ctx, name, file)) return false;
    out.emplace(std::move(file));
    return true;
  }
};

template <class>
inline constexpr bool kAlwaysFalse = false;

// Runs the readers in order, then calls the handler and writes its result.
template <class Handler, class... Params>
host::Reply Invoke(const Handler& handler, const std::tuple<Params...>& params, BindContext& ctx) {
  std::tuple<std::optional<typename Params::Value>...> values;
  bool ended = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((ended = ended || !std::get<I>(params).Read(ctx, std::get<I>(values))), ...);
  }(std::index_sequence_for<Params...>{});
  if (ended) return host::Reply::Status(ctx.end_status);
  if (ctx.failed) return host::Reply::Status(400);
  auto call = [&]<std::size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
    return handler(std::move(*std::get<I>(values))...);
  };
  using Result = std::remove_cvref_t<decltype(call(std::index_sequence_for<Params...>{}))>;
  if constexpr (std::is_same_v<Result, host::Reply>) {
    return call(std::index_sequence_for<Params...>{});
  } else if constexpr (JsonRecord<Result>) {
    return PlainRecordReply(call(std::index_sequence_for<Params...>{}));
  } else {
    static_assert(kAlwaysFalse<Result>, "a handler returns host::Reply or a record");
  }
}

}  // namespace binding

// ---- the readers of a route table ------------------------------------------------------------
template <class S>
binding::ServiceValue<S> Service(S& service) { return {&service}; }
inline binding::CancelValue Cancel() { return {}; }
inline binding::RequestValue HttpRequest() { return {}; }

inline auto RequiredLong(std::string name) {
  return binding::RequiredNumber<std::int64_t, &ValueParsers::Int64, binding::kLongWord>{{std::move(name)}};
}
inline auto RequiredInt(std::string name) {
  return binding::RequiredNumber<std::int32_t, &ValueParsers::Int32, binding::kIntWord>{{std::move(name)}};
}
inline auto RequiredText(std::string name) { return binding::RequiredTextValue{{std::move(name)}}; }
inline auto OptionalLong(std::string name) {
  return binding::OptionalValue<std::int64_t, &ValueParsers::Int64>{{std::move(name)}};
}
inline auto OptionalInt(std::string name) {
  return binding::OptionalValue<std::int32_t, &ValueParsers::Int32>{{std::move(name)}};
}
inline auto OptionalBool(std::string name) {
  return binding::OptionalValue<bool, &ValueParsers::Bool>{{std::move(name)}};
}
inline auto OptionalDouble(std::string name) {
  return binding::OptionalValue<double, &ValueParsers::Double>{{std::move(name)}};
}
inline auto OptionalText(std::string name) { return binding::OptionalTextValue{{std::move(name)}}; }

// A JSON body inferred from the parameter's type; `name` is the parameter name in events.
template <class T>
binding::BodyValue<T, true> RequiredBody(std::string name = "body") { return {std::move(name), true}; }
template <class T>
binding::BodyValue<T, false> OptionalBody(std::string name = "body") { return {std::move(name), true}; }
// A parameter explicitly marked as the body (a missing required one is event 4, not 5).
template <class T, bool kRequired>
binding::BodyValue<T, kRequired> DeclaredBody(std::string name = "body") { return {std::move(name), false}; }

inline binding::FileValue OptionalFile(std::string name = "file") { return {std::move(name)}; }

}  // namespace morvanta::contract
