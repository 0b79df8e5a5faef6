#pragma once
// The API's router: route tables per route group, matching of paths and methods, and the
// terminal handler of the request pipeline.
//
// A route group's table reads as its list of routes (readers: binder.h):
//
//   void MapEpg(contract::Router& router, Services& s) {
//     auto epg = router.Group("/api/epg");
//     epg.Put ("/source",  SetSource, Service(s.secrets), Service(s.db), RequiredLong("server_id"),
//                          OptionalBody<EpgImportBody>(), Cancel());
//     epg.Get ("/channel/{streamId:long}/schedule", ChannelSchedule, Service(s.db), Service(s.clock),
//                          RequiredLong("streamId"), RequiredLong("server_id"), OptionalInt("hours"), Cancel());
//   }
//
// A route's request body may be at most 1 MiB (kDefaultMaxBodyBytes); a route that takes an
// upload says so where it is declared:
//
//     m3u.Post("/upload", UploadPlaylist, ...).MaxBodyBytes(contract::kUploadMaxBodyBytes);
//
// Routes are added while the program starts; Dispatch may then run on any number of threads.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "contract/binder.h"
#include "contract/route_pattern.h"
#include "host/http_message.h"

namespace morvanta::contract {

class RouteGroup;
class Router;

// The route that Dispatch runs for a request: its method and pattern as registered, and the
// route values read from the path, in the pattern's order.
struct RouteMatch {
  std::string_view method;
  std::string_view pattern;
  RouteValues values;
};

// The longest request body a route takes unless its declaration says otherwise, and the longest
// an upload route may take.
inline constexpr std::uint64_t kDefaultMaxBodyBytes = 1u << 20;
inline constexpr std::uint64_t kUploadMaxBodyBytes = 256u << 20;

// Returned by every route declaration, for the route's options.
class RouteOptions {
 public:
  RouteOptions(Router& router, std::size_t index) : router_(router), index_(index) {}
  // The longest body this route accepts; a longer one is answered 413 without being read.
  RouteOptions& MaxBodyBytes(std::uint64_t bytes);
  // The route may wait long on a provider and answers with a stream: the server runs it on its
  // stream threads rather than on its fixed workers (OpensStream), once `admitted` (when given)
  // says the request passes the route's own checks (a signature, say). A request it refuses is
  // not a stream: it runs on a worker, which refuses it quickly.
  RouteOptions& OpensStream(std::function<bool(const host::Request&)> admitted = {});
  // The route may wait long on a provider (its API, a playlist, media to inspect): the server runs
  // it on its provider threads, with a limit per account, never on the workers that answer local
  // routes (ProviderAccount). `account` names the account of a request; by default its
  // "server_id" (or "serverId") route value or query item.
  RouteOptions& WaitsOnProvider(std::function<std::string(const host::Request&)> account = {});

 private:
  Router& router_;
  std::size_t index_;
};

class Router {
 public:
  // `sink` receives the binding events of every route; empty: trace lines when tracing is on.
  explicit Router(BindingEventSink sink = {});

  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A group of routes under `prefix` ("/api/channels"); its "/" pattern is the prefix itself.
  RouteGroup Group(std::string prefix);

  // Adds a route: `method` ("GET", ...), `pattern` (route_pattern.h), the handler and its readers
  // in the handler's parameter order. The route's body reader judges the request's Content-Type
  // (binder.h): a request without a body is never refused for it.
  template <class Fn, class... Params>
  RouteOptions Map(std::string method, std::string_view pattern, Fn handler, Params... params);

  template <class Fn, class... Params>
  RouteOptions Get(std::string_view pattern, Fn handler, Params... params) {
    return Map("GET", pattern, std::move(handler), std::move(params)...);
  }
  template <class Fn, class... Params>
  RouteOptions Post(std::string_view pattern, Fn handler, Params... params) {
    return Map("POST", pattern, std::move(handler), std::move(params)...);
  }
  template <class Fn, class... Params>
  RouteOptions Put(std::string_view pattern, Fn handler, Params... params) {
    return Map("PUT", pattern, std::move(handler), std::move(params)...);
  }
  template <class Fn, class... Params>
  RouteOptions Patch(std::string_view pattern, Fn handler, Params... params) {
    return Map("PATCH", pattern, std::move(handler), std::move(params)...);
  }
  template <class Fn, class... Params>
  RouteOptions Delete(std::string_view pattern, Fn handler, Params... params) {
    return Map("DELETE", pattern, std::move(handler), std::move(params)...);
  }

  // Answers one request: 404 (empty body) when no route matches the path, 405 when routes match
  // it only for other methods; 413 (empty body) when the request's body is longer than the route takes or was
  // not read (Request::body_skipped); otherwise the best-matching route's binding and handler
  // run. Among routes that match, literal segments win over parameters. Exceptions from
  // handlers pass through.
  host::Reply Dispatch(const host::Request& request) const;

  // The route whose binding Dispatch runs for `request` (same decoded segments, same letter-case
  // rules, same final-"/" rule); none when Dispatch answers 404, 405 or 413 itself. Guards
  // that must judge a request as the router reads it classify it by this. The match lives as
  // long as the router.
  std::optional<RouteMatch> Match(const host::Request& request) const;

  // The longest body `head` may bring: the largest cap among the routes its path and method
  // match, 0 when none does. The server adapter asks it before reading a body.
  std::uint64_t MaxBodyBytes(const host::Request& head) const;

  // Whether a route declared with OpensStream matches the request's path and method and admits
  // it; the server adapter asks it to choose the thread a request runs on.
  bool OpensStream(const host::Request& request) const;

  // The account whose provider the request may wait on, when its route was declared with
  // WaitsOnProvider ("" when no account can be told); none for other requests.
  std::optional<std::string> ProviderAccount(const host::Request& request) const;

  // Dispatch as the terminal handler of the request pipeline; the router must outlive it.
  std::function<host::Reply(const host::Request&)> Handler() const {
    return [this](const host::Request& request) { return Dispatch(request); };
  }

 private:
  struct Route {
    std::string method;
    RoutePattern pattern;
    std::function<host::Reply(BindContext&)> invoke;
    std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
    bool opens_stream = false;
    std::function<bool(const host::Request&)> stream_admitted;  // empty: every matching request
    bool waits_on_provider = false;
    std::function<std::string(const host::Request&)> account_of;
  };
  friend class RouteOptions;

  RouteOptions Add(std::string method, RoutePattern pattern, std::function<host::Reply(BindContext&)> invoke);
  // The route to run, or the status that answers the request without one.
  struct Selection {
    const Route* route = nullptr;
    RouteValues values;
    int status = 0;
  };
  Selection Select(const host::Request& request) const;

  std::vector<Route> routes_;
  std::vector<std::size_t> stream_routes_;  // the routes declared with OpensStream
  std::vector<std::size_t> provider_routes_;  // the routes declared with WaitsOnProvider
  LogOrThrowExceptionHelper log_;
};

class RouteGroup {
 public:
  RouteGroup(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}

  template <class Fn, class... Params>
  RouteOptions Get(std::string_view pattern, Fn handler, Params... params) {
    return router_.Get(Join(pattern), std::move(handler), std::move(params)...);
  }
  template <class Fn, class... Params>
  RouteOptions Post(std::string_view pattern, Fn handler, Params... params) {
    return router_.Post(Join(pattern), std::move(handler), std::move(params)...);
  }
  template <class Fn, class... Params>
  RouteOptions Put(std::string_view pattern, Fn handler, Params... params) {
    return router_.Put(Join(pattern), std::move(handler), std::move(params)...);
  }
  template <class Fn, class... Params>
  RouteOptions Patch(std::string_view pattern, Fn handler, Params... params) {
    return router_.Patch(Join(pattern), std::move(handler), std::move(params)...);
  }
  template <class Fn, class... Params>
  RouteOptions Delete(std::string_view pattern, Fn handler, Params... params) {
    return router_.Delete(Join(pattern), std::move(handler), std::move(params)...);
  }

 private:
  std::string Join(std::string_view pattern) const { return prefix_ + std::string(pattern); }
  Router& router_;
  std::string prefix_;
};

template <class Fn, class... Params>
RouteOptions Router::Map(std::string method, std::string_view pattern, Fn handler, Params... params) {
  RoutePattern parsed = RoutePattern::Parse(pattern);
  (params.Prepare(parsed), ...);
  auto invoke = [handler = std::move(handler), readers = std::make_tuple(std::move(params)...)](BindContext& ctx) {
    return binding::Invoke(handler, readers, ctx);
  };
  return Add(std::move(method), std::move(parsed), std::move(invoke));
}

}  // namespace morvanta::contract
