#include "contract/router.h"

#include <algorithm>

namespace morvanta::contract {

Router::Router(BindingEventSink sink) : log_(std::move(sink)) {}

RouteGroup Router::Group(std::string prefix) { return RouteGroup(*this, std::move(prefix)); }

RouteOptions Router::Add(std::string method, RoutePattern pattern, std::function<host::Reply(BindContext&)> invoke) {
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(invoke)});
  return RouteOptions(*this, routes_.size() - 1);
}

RouteOptions& RouteOptions::MaxBodyBytes(std::uint64_t bytes) {
  router_.routes_[index_].max_body_bytes = bytes;
  return *this;
}

std::uint64_t Router::MaxBodyBytes(const host::Request& head) const {
  const std::vector<std::string> segments = RoutePattern::SplitPath(head.path);
  std::uint64_t cap = 0;
  for (const Route& route : routes_) {
    if (!host::EqualsIgnoreCase(route.method, head.method)) continue;
    RouteValues values;
    if (route.pattern.Match(segments, values)) cap = std::max(cap, route.max_body_bytes);
  }
  return cap;
}

RouteOptions& RouteOptions::OpensStream() {
  if (!router_.routes_[index_].opens_stream) router_.stream_routes_.push_back(index_);
  router_.routes_[index_].opens_stream = true;
  return *this;
}

bool Router::OpensStream(const host::Request& request) const {
  if (stream_routes_.empty()) return false;
  const std::vector<std::string> segments = RoutePattern::SplitPath(request.path);
  for (std::size_t index : stream_routes_) {
    const Route& route = routes_[index];
    RouteValues values;
    if (host::EqualsIgnoreCase(route.method, request.method) && route.pattern.Match(segments, values)) return true;
  }
  return false;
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
  if (!path_matched) selection.status = 404;
  else if (!method_matched) selection.status = 405;
  else if (request.body_skipped || request.body.size() > selection.route->max_body_bytes) selection.status = 413;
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
