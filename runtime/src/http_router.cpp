/*
 * Picks the best registered route for a request's method and path, and runs its handler inside the
 * middleware layers. Registration only stores routes, layers and hooks; resolve combines them for
 * each request, so a layer or admission check added after a route still applies to it. dispatch
 * resolves the request, asks the admission check, then awaits the handler. Fallback, wrong-method
 * and refused-body answers pass through the same layers as a handler's answer, but an admission
 * refusal does not.
 */
#include "wem/runtime/http_router.hpp"

#include <algorithm>

namespace wem::runtime {
namespace {

namespace asio = boost::asio;

// Names are compared exactly, case included, and the first of several equal names wins. The view
// points into `pairs` and is valid only while that entry is unchanged.
std::optional<std::string_view> find_pair(
    const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

// The start offsets of the path's segments (each after a "/"); "/" has one
// empty segment, "/a/" has "a" and an empty one.
std::vector<std::size_t> segment_starts(std::string_view path) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '/') starts.push_back(i + 1);
  }
  return starts;
}

// `index` must be below starts.size(). A segment ends one byte before the next start, which leaves
// out the slash: "/a/b" has starts 1 and 3, so segment 0 is the single byte at 1.
std::string_view segment_at(std::string_view path, const std::vector<std::size_t>& starts,
                            std::size_t index) {
  const std::size_t begin = starts[index];
  const std::size_t end = index + 1 < starts.size() ? starts[index + 1] - 1 : path.size();
  return path.substr(begin, end - begin);
}

bool is_get(std::string_view method) { return method == "GET"; }

// How much a path segment weighs when patterns compete.
constexpr int literal_rank = 2;
constexpr int param_rank = 1;
constexpr int rest_rank = 0;

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  return find_pair(headers, name);
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  return find_pair(params, name);
}

std::optional<std::string_view> Answer::header(std::string_view name) const {
  return find_pair(headers, name);
}

// Replaces every header of exactly this name with a single one, placed last.
void Answer::set_header(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& header) { return header.first == name; });
  headers.emplace_back(std::string(name), std::move(value));
}

Answer method_not_allowed(std::string_view allowed) {
  Answer answer;
  answer.status = status_method_not_allowed;
  answer.headers.emplace_back("allow", std::string(allowed));
  return answer;
}

Answer not_found() {
  return Answer{status_not_found,
                {{"content-type", std::string(json_content_type)}},
                R"({"error":"not found"})"};
}

Router::Router() {
  fallback_ = [](const Request&) -> asio::awaitable<Answer> { co_return not_found(); };
}

// Calls with the same pattern text share one route, so that a wrong method can be answered with
// all the methods the pattern allows. Routes with a service are passed over, since they ignore
// their method list. If a method is registered twice for a pattern, the first registration is the
// one found.
Router& Router::route(std::string_view pattern, std::string_view method, Handler handler,
                      std::size_t body_limit, BodyFailure body_failure) {
  auto existing = std::find_if(routes_.begin(), routes_.end(),
                               [&](const Route& r) { return !r.service && r.pattern == pattern; });
  if (existing == routes_.end()) {
    Route route;
    route.pattern = std::string(pattern);
    route.segments = parse_pattern(pattern);
    routes_.push_back(std::move(route));
    existing = routes_.end() - 1;
  }
  existing->methods.push_back(
      {std::string(method), std::move(handler), body_limit, std::move(body_failure)});
  return *this;
}

// The first character is dropped as the leading slash. Both "/" and an empty pattern give one
// empty literal, which matches the one empty segment of the path "/". A final slash likewise adds
// an empty literal, so "/a" and "/a/" are different patterns.
std::vector<Router::Segment> Router::parse_pattern(std::string_view pattern) {
  std::vector<Segment> segments;
  std::string_view rest = pattern.substr(pattern.empty() ? 0 : 1);
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view text = rest.substr(0, slash);
    if (!text.empty() && text[0] == ':') {
      segments.push_back({Segment::Kind::param, std::string(text.substr(1))});
    } else if (!text.empty() && text[0] == '*') {
      segments.push_back({Segment::Kind::rest, std::string(text.substr(1))});
    } else {
      segments.push_back({Segment::Kind::literal, std::string(text)});
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return segments;
}

// Setting `service` makes the route answer whatever the method. Each call adds a route of its own,
// even for a pattern already present.
Router& Router::any(std::string_view pattern, Handler handler) {
  Route route;
  route.pattern = std::string(pattern);
  route.segments = parse_pattern(pattern);
  route.service = std::move(handler);
  routes_.push_back(std::move(route));
  return *this;
}

// No segments are parsed: a prefix route is matched on the text of its pattern.
Router& Router::service(std::string_view prefix, Handler handler) {
  Route route;
  route.pattern = std::string(prefix);
  route.service = std::move(handler);
  route.prefix = true;
  routes_.push_back(std::move(route));
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

Router& Router::wrap(Middleware layer) {
  layers_.push_back(std::move(layer));
  return *this;
}

Router& Router::admit(Admission check) {
  admission_ = std::move(check);
  return *this;
}

Router& Router::refuse(Refusal answer) {
  refusal_ = std::move(answer);
  return *this;
}

// Without a refusal hook the answer is the bare status, and the reason is dropped.
Answer Router::refusal(int status, std::string_view reason) const {
  if (!refusal_) return Answer{status, {}, {}};
  return refusal_(status, reason);
}

Router& Router::refuse_bodies(BodyFailure answer) {
  body_failure_ = std::move(answer);
  return *this;
}

// Sends the body failure's answer through the layers as if a handler had given it. `answer` must
// stay a local until the await ends, because the lambda coroutine reads its captures from the
// closure held there.
asio::awaitable<Answer> Router::refuse_body(const Endpoint& endpoint, const Request& request,
                                            std::string reason) const {
  Handler answer = wrapped([failure = endpoint.body_failure, reason = std::move(reason)](
                               const Request& refused) -> asio::awaitable<Answer> {
    co_return failure(refused, reason);
  });
  co_return co_await answer(request);
}

Handler Router::wrapped(Handler inner) const {
  if (layers_.empty()) return inner;
  // Innermost first: each layer's `next` is the chain built so far. The
  // closures own their `next`, so the chain lives as long as the handler.
  for (const Middleware& layer : layers_) {
    // The chain so far is moved into the closure before `inner` is assigned anew. With layers A
    // then B, the result is B around A around the handler: the layer added last sees the request
    // first.
    inner = [layer, next = std::move(inner)](const Request& request) {
      return layer(request, next);
    };
  }
  return inner;
}

bool Router::match_prefix(const Route& route, std::string_view path, Match& match) {
  const std::string_view prefix = route.pattern;
  // The prefix must end at a segment border: "/api" matches "/api" and "/api/x" but not "/apix".
  if (path.substr(0, prefix.size()) != prefix ||
      (path.size() != prefix.size() && path[prefix.size()] != '/'))
    return false;
  // One literal rank for each slash keeps the score comparable with that of segment patterns:
  // "/api" scores {2, 0}. The "rest" parameter keeps its leading slash, "/x" for "/api/x", and is
  // empty when the path is the prefix itself.
  match.score.assign(std::count(prefix.begin(), prefix.end(), '/'), literal_rank);
  match.score.push_back(rest_rank);
  match.params.emplace_back("rest", std::string(path.substr(prefix.size())));
  return true;
}

// Compares pattern and path segment by segment, filling `match` on the way. A failed match can
// leave part of its score and parameters behind, so the caller clears them before each try.
bool Router::match_segments(const Route& route, std::string_view path,
                            const std::vector<std::size_t>& starts, Match& match) {
  // A path without a slash, such as "*", has no segments and matches no segment pattern.
  if (starts.empty()) return false;
  std::size_t index = 0;
  for (const Segment& segment : route.segments) {
    if (segment.kind == Segment::Kind::rest) {
      const std::string_view rest =
          index < starts.size() ? path.substr(starts[index]) : std::string_view();
      if (rest.empty()) return false;
      match.params.emplace_back(segment.text, std::string(rest));
      match.score.push_back(rest_rank);
      return true;
    }
    if (index >= starts.size()) return false;
    const std::string_view text = segment_at(path, starts, index);
    if (segment.kind == Segment::Kind::literal ? text != segment.text : text.empty()) return false;
    if (segment.kind == Segment::Kind::param)
      match.params.emplace_back(segment.text, std::string(text));
    match.score.push_back(segment.kind == Segment::Kind::literal ? literal_rank : param_rank);
    ++index;
  }
  // Path segments left over mean the path is longer than the pattern.
  return index == starts.size();
}

std::string Router::allowed_methods(const Route& route) {
  // GET always brings HEAD along, and both lead the list.
  std::string allowed;
  const bool has_get = std::any_of(route.methods.begin(), route.methods.end(),
                                   [](const Method& m) { return is_get(m.name); });
  if (has_get) allowed = "GET,HEAD";
  // The other methods follow in order of registration: POST, then GET, gives "GET,HEAD,POST".
  for (const Method& candidate : route.methods) {
    if (is_get(candidate.name)) continue;
    if (!allowed.empty()) allowed += ',';
    allowed += candidate.name;
  }
  return allowed;
}

Endpoint Router::endpoint_of(const Route& route, std::string_view method, Params params) const {
  Endpoint endpoint;
  endpoint.admission = admission_;
  endpoint.body_failure = body_failure_;
  endpoint.route = route.pattern;
  endpoint.params = std::move(params);
  // A service takes any method, so no method is looked up and the endpoint's body settings other
  // than the failure hook keep their defaults.
  if (route.service) {
    endpoint.handler = wrapped(route.service);
    return endpoint;
  }
  // HEAD is served by the GET handler, so it needs no registration of its own.
  const std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
  for (const Method& candidate : route.methods) {
    if (candidate.name == wanted) {
      endpoint.accepts_body = wanted != "GET";
      endpoint.body_limit = candidate.body_limit;
      // A failure hook given with the method takes precedence over the router's own.
      if (candidate.body_failure) endpoint.body_failure = candidate.body_failure;
      endpoint.handler = wrapped(candidate.handler);
      return endpoint;
    }
  }
  endpoint.handler =
      wrapped([allowed = allowed_methods(route)](const Request&) -> asio::awaitable<Answer> {
        co_return method_not_allowed(allowed);
      });
  return endpoint;
}

// Tries every route and keeps the highest score. Scores compare element by element, so the
// earliest differing segment decides: for "/a/b", "/a/:id" with {2, 1} beats "/:x/b" with {1, 2}.
// On equal scores the route registered first stays, because only a strictly greater one replaces
// it.
Endpoint Router::resolve(std::string_view method, std::string_view path) const {
  const std::vector<std::size_t> starts = segment_starts(path);
  const Route* best = nullptr;
  Match best_match;
  // Reused across candidates: resolving runs on every request.
  Match candidate;
  for (const Route& route : routes_) {
    candidate.score.clear();
    candidate.params.clear();
    const bool matched = route.prefix ? match_prefix(route, path, candidate)
                                      : match_segments(route, path, starts, candidate);
    if (matched && (best == nullptr || candidate.score > best_match.score)) {
      best = &route;
      // Swapping keeps the winner's parameters and hands its old buffers back for the next
      // candidate, which clears them first.
      std::swap(best_match, candidate);
    }
  }
  if (best == nullptr) {
    Endpoint endpoint;
    endpoint.admission = admission_;
    endpoint.body_failure = body_failure_;
    endpoint.handler = wrapped(fallback_);
    return endpoint;
  }
  return endpoint_of(*best, method, std::move(best_match.params));
}

// The request is taken by value so that it lives in this coroutine's frame while the admission
// check and the handler use it by reference.
asio::awaitable<Answer> Router::dispatch(Request request) const {
  Endpoint endpoint = resolve(request.method, request.path);
  // Filled in before the admission check, so the check can decide by route and parameters.
  request.route = std::move(endpoint.route);
  request.params = std::move(endpoint.params);
  if (endpoint.admission) {
    std::optional<Answer> refusal = co_await endpoint.admission(request);
    if (refusal) co_return std::move(*refusal);
  }
  co_return co_await endpoint.handler(request);
}

}  // namespace wem::runtime
