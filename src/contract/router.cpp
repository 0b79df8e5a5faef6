/*
 * Keeps the registered routes and finds the one that answers a request. Select does the common
 * work for Match and Dispatch: it splits the path, tries the routes, and yields either a route
 * with its values or an error status. The options returned by Add mark routes for the separate
 * lookups on body size, streams and provider accounts, which do their own matching and do not use
 * precedence.
 */
#include "contract/router.h"

#include "contract/query_string.h"

#include <algorithm>

namespace morvanta::contract {

Router::Router(BindingEventSink sink) : log_(std::move(sink)) {}

RouteGroup Router::Group(std::string prefix) { return RouteGroup(*this, std::move(prefix)); }

RouteOptions Router::Add(std::string method, RoutePattern pattern, std::function<host::Reply(BindContext&)> invoke) {
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(invoke)});
  // The options hold an index, which still names the same route after further routes have been
  // added.
  return RouteOptions(*this, routes_.size() - 1);
}

RouteOptions& RouteOptions::MaxBodyBytes(std::uint64_t bytes) {
  router_.routes_[index_].max_body_bytes = bytes;
  return *this;
}

std::uint64_t Router::MaxBodyBytes(const host::Request& head) const {
  const std::vector<std::string> segments = RoutePattern::SplitPath(head.path);
  // Takes the largest limit among all matching routes, and 0 when none matches. Select later
  // applies the limit of the route it picks, which may be lower.
  std::uint64_t cap = 0;
  for (const Route& route : routes_) {
    if (!host::EqualsIgnoreCase(route.method, head.method)) continue;
    RouteValues values;
    if (route.pattern.Match(segments, values)) cap = std::max(cap, route.max_body_bytes);
  }
  return cap;
}

RouteOptions& RouteOptions::OpensStream(std::function<bool(const host::Request&)> admitted) {
  // The flag is tested before it is set, so a repeated call replaces the predicate without listing
  // the route twice.
  if (!router_.routes_[index_].opens_stream) router_.stream_routes_.push_back(index_);
  router_.routes_[index_].opens_stream = true;
  router_.routes_[index_].stream_admitted = std::move(admitted);
  return *this;
}

bool Router::OpensStream(const host::Request& request) const {
  if (stream_routes_.empty()) return false;
  const std::vector<std::string> segments = RoutePattern::SplitPath(request.path);
  for (std::size_t index : stream_routes_) {
    const Route& route = routes_[index];
    RouteValues values;
    // The first listed stream route that fits decides alone; one without a predicate counts as
    // admitted.
    if (host::EqualsIgnoreCase(route.method, request.method) && route.pattern.Match(segments, values))
      return !route.stream_admitted || route.stream_admitted(request);
  }
  return false;
}

RouteOptions& RouteOptions::WaitsOnProvider(std::function<std::string(const host::Request&)> account) {
  if (!router_.routes_[index_].waits_on_provider) router_.provider_routes_.push_back(index_);
  router_.routes_[index_].waits_on_provider = true;
  router_.routes_[index_].account_of = std::move(account);
  return *this;
}

std::optional<std::string> Router::ProviderAccount(const host::Request& request) const {
  if (provider_routes_.empty()) return std::nullopt;
  const std::vector<std::string> segments = RoutePattern::SplitPath(request.path);
  for (std::size_t index : provider_routes_) {
    const Route& route = routes_[index];
    RouteValues values;
    if (!host::EqualsIgnoreCase(route.method, request.method) || !route.pattern.Match(segments, values)) continue;
    // The route's own function has the first say, then a server id in the path, then one in the
    // query. A path value of 7 gives "server 7". A provider route with none of these returns empty
    // text, which is distinct from the nullopt for requests that match no provider route.
    if (route.account_of) return route.account_of(request);
    for (const char* name : {"server_id", "serverId"}) {
      const auto found = std::find_if(values.begin(), values.end(), [&](const auto& value) { return value.first == name; });
      if (found != values.end()) return "server " + found->second;
    }
    const QueryString query = QueryString::Parse(request.query);
    for (const char* name : {"server_id", "serverId"}) {
      if (auto value = query.Get(name)) return "server " + *value;
    }
    return std::string();
  }
  return std::nullopt;
}

Router::Selection Router::Select(const host::Request& request) const {
  const std::vector<std::string> segments = RoutePattern::SplitPath(request.path);
  bool path_matched = false, method_matched = false;
  Selection selection;
  for (const Route& route : routes_) {
    RouteValues values;
    if (!route.pattern.Match(segments, values)) continue;
    path_matched = true;
    if (!host::EqualsIgnoreCase(route.method, request.method)) continue;
    method_matched = true;
    // The Content-Type is not judged here: the binder decides first whether there is a body at
    // all, and refuses (and reports) a body of a type its route does not read.
    if (!selection.route || route.pattern.Precedence() < selection.route->pattern.Precedence()) {
      selection.route = &route;
      selection.values = std::move(values);
    }
  }
  // The order matters: once both earlier tests have passed, a route is known to be selected, and
  // only then may its body limit be read. A path known only under other methods gives 405, not
  // 404.
  if (!path_matched) selection.status = 404;
  else if (!method_matched) selection.status = 405;
  else if (request.body_skipped || request.body.size() > selection.route->max_body_bytes) selection.status = 413;
  // An oversized body leaves a route selected, so it is cleared here; callers can then rely on a
  // null route whenever an error status is set.
  if (selection.status != 0) selection.route = nullptr;
  return selection;
}

std::optional<RouteMatch> Router::Match(const host::Request& request) const {
  Selection selection = Select(request);
  if (!selection.route) return std::nullopt;
  return RouteMatch{selection.route->method, selection.route->pattern.Text(), std::move(selection.values)};
}

host::Reply Router::Dispatch(const host::Request& request) const {
  Selection selection = Select(request);
  if (!selection.route) return host::Reply::Status(selection.status);
  const QueryString query = QueryString::Parse(request.query);
  BindContext ctx{request, selection.values, query, log_};
  return selection.route->invoke(ctx);
}

}  // namespace morvanta::contract
