/*
 * Holds the route table, picks the handler for a method and path, and wires up the login, UI,
 * health and metadata routes. Registration calls fill the table; resolve scores the routes against
 * the path, wraps the winner in the middleware and returns an Endpoint, which dispatch runs with
 * the matched pattern and parameters put on the request. The path alone decides the route and the
 * method is looked at afterwards, so a known path with an unknown method gets 405 and not the
 * fallback.
 */
#include "wem/server/router.hpp"

#include <algorithm>

#include "wem/engine/engine.hpp"
#include "wem/runtime/blocking.hpp"
#include "wem/server/metadata.hpp"
#include "wem/server/static_files.hpp"

namespace wem::server {
namespace {

namespace asio = boost::asio;

// Exact, case-sensitive match where the first pair wins; the view points into `pairs`.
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
  // `/a/b` gives 1 and 3. A path without a `/` gives none, and resolve then matches no segment
  // route.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '/') starts.push_back(i + 1);
  }
  return starts;
}

std::string_view segment_at(std::string_view path, const std::vector<std::size_t>& starts,
                            std::size_t index) {
  const std::size_t begin = starts[index];
  // The segment ends one before the next start, leaving out the slash: in `/a/b` segment 0 spans 1
  // to 2 and is `a`, while segment 1 runs to the path's end.
  const std::size_t end = index + 1 < starts.size() ? starts[index + 1] - 1 : path.size();
  return path.substr(begin, end - begin);
}

bool is_get(std::string_view method) { return method == "GET"; }

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  return find_pair(headers, name);
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  return find_pair(params, name);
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

// Methods registered under the same pattern text share one Route, which is how the 405 answer
// knows what is allowed. Patterns are compared as text, so `/x/:a` and `/x/:b` are two routes of
// equal score and resolve keeps the earlier.
Router& Router::route(std::string_view pattern, std::string_view method, Handler handler,
                      std::size_t body_limit) {
  auto existing = std::find_if(routes_.begin(), routes_.end(),
                               [&](const Route& r) { return !r.service && r.pattern == pattern; });
  if (existing == routes_.end()) {
    Route route;
    route.pattern = std::string(pattern);
    route.segments = parse_pattern(pattern);
    routes_.push_back(std::move(route));
    existing = routes_.end() - 1;
  }
  existing->methods.push_back({std::string(method), std::move(handler), body_limit});
  return *this;
}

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

Router& Router::any(std::string_view pattern, Handler handler) {
  Route route;
  route.pattern = std::string(pattern);
  route.segments = parse_pattern(pattern);
  route.service = std::move(handler);
  routes_.push_back(std::move(route));
  return *this;
}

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

// Called on each resolve, so layers added later still apply. The last layer added is outermost:
// after wrap(a) and wrap(b), b runs first and its `next` is a around the handler.
Handler Router::wrapped(Handler inner) const {
  if (layers_.empty()) return inner;
  // Innermost first: each layer's `next` is the chain built so far. The
  // closures own their `next`, so the chain lives as long as the handler.
  for (const Middleware& layer : layers_) {
    inner = [layer, next = std::move(inner)](const Request& request) {
      return layer(request, next);
    };
  }
  return inner;
}

// A matching route gets a score with one number per segment: 2 for a literal, 1 for a parameter, 0
// for a rest segment or what follows a prefix. Scores compare from the left, so an early literal
// outweighs whatever comes after it: {2, 0} beats {1, 2}.
Endpoint Router::resolve(std::string_view method, std::string_view path) const {
  const std::vector<std::size_t> starts = segment_starts(path);
  const Route* best = nullptr;
  std::vector<int> best_score;
  std::vector<std::pair<std::string, std::string>> best_params;

  // Reused across candidates: resolving runs on every request.
  std::vector<int> score;
  std::vector<std::pair<std::string, std::string>> params;
  for (const Route& route : routes_) {
    score.clear();
    params.clear();
    bool matched = false;
    if (route.prefix) {
      const std::string_view prefix = route.pattern;
      // The character after the prefix must be a slash or the path must end there, so `/assets`
      // takes `/assets/a.js` but not `/assetsx`.
      if (path.substr(0, prefix.size()) == prefix &&
          (path.size() == prefix.size() || path[prefix.size()] == '/')) {
        // Each slash in the prefix counts as one literal segment, which makes the score comparable
        // with segment routes: `/login/assets` scores {2, 2, 0}.
        score.assign(std::count(prefix.begin(), prefix.end(), '/'), 2);
        score.push_back(0);
        // Here `rest` keeps its leading slash (`/a.js`) or is empty, unlike the text of a `*`
        // segment.
        params.emplace_back("rest", std::string(path.substr(prefix.size())));
        matched = true;
      }
    } else if (!starts.empty()) {
      std::size_t index = 0;
      matched = true;
      for (const Segment& segment : route.segments) {
        if (segment.kind == Segment::Kind::rest) {
          const std::string_view rest =
              index < starts.size() ? path.substr(starts[index]) : std::string_view();
          matched = !rest.empty();
          if (matched) params.emplace_back(segment.text, std::string(rest));
          score.push_back(0);
          index = starts.size();
          break;
        }
        if (index >= starts.size()) {
          matched = false;
          break;
        }
        const std::string_view text = segment_at(path, starts, index);
        // A parameter refuses an empty segment, so `/runs/` does not match `/runs/:run_id`. Its
        // text is kept raw; the metadata handlers decode it.
        if (segment.kind == Segment::Kind::literal ? text != segment.text : text.empty()) {
          matched = false;
          break;
        }
        if (segment.kind == Segment::Kind::param)
          params.emplace_back(segment.text, std::string(text));
        score.push_back(segment.kind == Segment::Kind::literal ? 2 : 1);
        ++index;
      }
      // Path segments left over mean a longer path than the pattern: `/a/b` does not match `/a`.
      matched = matched && index == starts.size();
    }
    // Strictly greater, so of equal scores the route registered first stays.
    if (matched && (best == nullptr || score > best_score)) {
      best = &route;
      std::swap(best_score, score);
      std::swap(best_params, params);
    }
  }

  Endpoint endpoint;
  if (best == nullptr) {
    // The fallback and the 405 answer below go through the middleware too, so the layers also see
    // requests that reach no registered handler.
    endpoint.handler = wrapped(fallback_);
    return endpoint;
  }
  endpoint.route = best->pattern;
  endpoint.params = std::move(best_params);
  if (best->service) {
    endpoint.handler = wrapped(best->service);
    return endpoint;
  }
  // HEAD runs the GET handler and is refused where there is none.
  const std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
  for (const Method& candidate : best->methods) {
    if (candidate.name == wanted) {
      endpoint.accepts_body = wanted != "GET";
      endpoint.body_limit = candidate.body_limit;
      endpoint.handler = wrapped(candidate.handler);
      return endpoint;
    }
  }
  // GET always brings HEAD along, and both lead the list.
  std::string allowed;
  const bool has_get = std::any_of(best->methods.begin(), best->methods.end(),
                                   [](const Method& m) { return is_get(m.name); });
  // GET and POST on one pattern give `GET,HEAD,POST`; PATCH alone gives `PATCH`.
  if (has_get) allowed = "GET,HEAD";
  for (const Method& candidate : best->methods) {
    if (is_get(candidate.name)) continue;
    if (!allowed.empty()) allowed += ',';
    allowed += candidate.name;
  }
  endpoint.handler = wrapped([allowed](const Request&) -> asio::awaitable<Answer> {
    co_return method_not_allowed(allowed);
  });
  return endpoint;
}

// Takes the request by value: it and the endpoint live in this coroutine's frame, so the reference
// the handler gets and the closures it runs in stay valid until the answer is ready.
asio::awaitable<Answer> Router::dispatch(Request request) const {
  Endpoint endpoint = resolve(request.method, request.path);
  request.route = std::move(endpoint.route);
  request.params = std::move(endpoint.params);
  co_return co_await endpoint.handler(request);
}

namespace {

// Lifts a plain handler into the router's coroutine form.
template <class F>
Handler direct(F f) {
  // `f` runs to its end on the thread that resumes the coroutine, so slow work belongs in
  // runtime::blocking instead, as the stats route does.
  return [f = std::move(f)](const Request& request) -> asio::awaitable<Answer> {
    co_return f(request);
  };
}

// Leaves the query out; none of the body handlers wired below reads it.
BodyRequest body_of(const Request& request) {
  return BodyRequest{request.header("content-type"), request.body};
}

}  // namespace

// The router is returned still open to change, so the caller can add routes, layers or another
// fallback. Handlers that use the engine hold their own shares of it, which keeps it alive as long
// as the router.
std::shared_ptr<Router> application(std::shared_ptr<Engine> engine,
                                    const std::filesystem::path& ui_dir) {
  const AppState state{ui_dir / "index.html", std::move(engine)};
  const std::filesystem::path login_page = ui_dir / "login" / "index.html";
  auto router = std::make_shared<Router>();
  Router& r = *router;

  // A trailing slash makes a different path, so both forms are registered.
  r.any("/login", file_service(login_page));
  r.any("/login/", file_service(login_page));
  r.service("/login/assets", directory_service(ui_dir / "login" / "assets"));

  r.route("/", "GET", direct([](const Request&) {
            return Answer{status_temporary_redirect, {{"location", "/wem"}}, {}};
          }));
  // The UI page is the index file as it is on disk until the UI state
  // handlers adapt it to the browser.
  const auto index =
      direct([state](const Request& request) { return serve_file(state.index_path, request); });
  r.route("/wem", "GET", index);
  r.route("/wem/", "GET", index);
  r.route("/wem/*path", "GET", index);
  r.service("/assets", directory_service(ui_dir / "assets"));
  r.route("/healthz", "GET", direct([](const Request&) {
            return Answer{status_ok, {{"content-type", std::string(text_content_type)}}, "ok\n"};
          }));

  const std::shared_ptr<Engine> shared = state.engine;
  // Statistics scan whole tables: off the worker threads.
  r.route("/api/experiments/stats", "GET", [shared](const Request&) -> asio::awaitable<Answer> {
    // Named first: GCC 12 destroys a closure written inside the co_await
    // expression twice, which would drop the engine's count twice.
    auto read = [shared] { return read_stats(*shared); };
    auto result = co_await runtime::blocking(std::move(read));
    // This failure is the blocking run's own; an engine error sits inside `*result` and is
    // answered by stats_answer below.
    if (!result)
      co_return stats_answer(tl::make_unexpected(EngineError::runtime(std::move(result.error()))));
    co_return stats_answer(std::move(*result));
  });
  r.route("/api/experiments/projects", "GET",
          direct([shared](const Request&) { return projects(*shared); }));
  r.route("/api/experiments/projects", "POST", direct([shared](const Request& request) {
            return create_project(*shared, body_of(request));
          }));
  r.route("/api/experiments/experiments", "GET",
          direct([shared](const Request& request) { return experiments(*shared, request.query); }));
  r.route("/api/experiments/experiments", "POST", direct([shared](const Request& request) {
            return create_experiment(*shared, body_of(request));
          }));
  r.route("/api/experiments/runs", "GET",
          direct([shared](const Request& request) { return runs(*shared, request.query); }));
  r.route("/api/experiments/runs", "POST", direct([shared](const Request& request) {
            return create_run(*shared, body_of(request));
          }));
  r.route("/api/experiments/runs/:run_id", "PATCH", direct([shared](const Request& request) {
            return update_run(*shared, request.param("run_id").value_or(""), body_of(request));
          }));
  r.route("/api/experiments/sources", "GET",
          direct([shared](const Request& request) { return sources(*shared, request.query); }));
  r.route("/api/experiments/sources", "POST", direct([shared](const Request& request) {
            return register_source(*shared, body_of(request));
          }));
  r.route("/api/experiments/sources/:source_id", "PATCH", direct([shared](const Request& request) {
            return update_source(*shared, request.param("source_id").value_or(""),
                                 body_of(request));
          }));
  return router;
}

}  // namespace wem::server
