// The generic HTTP layer that every server of the system shares: the answer
// a handler returns, the request as the HTTP server hands it over, and the
// router that picks a handler by path pattern and method.
//
// Matching works on the raw (still percent-encoded) path; the query string
// plays no part. Patterns are made of literal segments, `:name` (exactly one
// non-empty segment) and a final `*name` (the whole non-empty rest, slashes
// included). When several patterns match, the most specific wins segment by
// segment (literal over parameter over rest), then the earlier registration;
// so /things/latest beats /things/:id whatever their order.
//
// Every request the router resolves (to a route, a service, the 405 answer or
// the fallback) first passes the check set by `admit`, once its head is read
// and before its body is: a refusal is answered without reading the body.
// Every answer the router produces passes the layers added by `wrap`,
// outermost last added. Those are the single places where request-wide layers
// (access control, tracing, cache headers) attach: nothing can be served
// around them. A request that the HTTP server refuses before any route sees
// it is answered by the builder set by `refuse`, so that its answer can
// carry what every other answer carries.
//
// Thread-safety: build the router on one thread, then share it read-only
// (`resolve` and the returned handlers are const and may run concurrently).
// `Request` is plain data.
#pragma once

#include <any>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wem/runtime/http_answer.hpp"

namespace wem::runtime {

// One request with its body already read (or the reason it was not).
struct Request {
  std::string method;                                        // as sent, e.g. "GET"
  std::string target;                                        // the request target, query included
  std::string path;                                          // the target before "?"
  std::string query;                                         // after "?", empty when there is none
  std::vector<std::pair<std::string, std::string>> headers;  // names lowercase
  BodyRead body;
  std::string peer_address;  // the client's IP address as text
  std::uint16_t peer_port = 0;
  // Filled in by the router: the matched pattern ("" when none matched) and
  // the raw values of its `:name` / `*name` segments in pattern order.
  std::string route;
  std::vector<std::pair<std::string, std::string>> params;
  // What the admission check learnt of the request and leaves for its
  // handler (such as the login session its cookie names); empty otherwise.
  std::any extension;

  // The first header named `name` (lowercase), if any.
  std::optional<std::string_view> header(std::string_view name) const;
  // The raw value of a path parameter, if the pattern has it.
  std::optional<std::string_view> param(std::string_view name) const;
};

// Handlers are called with a request that outlives the returned coroutine.
using Handler = std::function<boost::asio::awaitable<Answer>(const Request&)>;
// A layer around the final dispatch: it may answer itself or call `next`.
using Middleware =
    std::function<boost::asio::awaitable<Answer>(const Request&, const Handler& next)>;

// A check of a request whose head is read and whose body is not: an answer
// refuses the request (the body stays unread, so the connection closes after
// the answer), nullopt lets it go on to its body and handler, with what the
// check set in `Request::extension`.
using Admission = std::function<boost::asio::awaitable<std::optional<Answer>>(Request& request)>;

// The answer to a request that the HTTP server refuses before any route acts
// on it (a head it cannot parse or that is over its size limit, a body
// framing it does not take, a chunked body whose framing is broken), from
// the status and the reason.
using Refusal = std::function<Answer(int status, std::string_view reason)>;

// A route's answer to a request whose body could not be read (a chunked body
// whose framing is broken), `reason` saying why: the route's own refusal of
// an unreadable body, made without running its handler, which must never act
// on a message it cannot read.
using BodyFailure = std::function<Answer(const Request& request, std::string_view reason)>;

// What the HTTP server needs once the header is read: the check to pass
// first, how large a body the endpoint takes and whom to call with it.
struct Endpoint {
  Admission admission;  // empty: every request goes on
  // False when the endpoint never looks at a body: an interim 100 Continue is
  // not sent for it and a body is only read to keep the connection in step.
  bool accepts_body = false;
  std::size_t body_limit = default_body_limit;
  std::string route;  // the matched pattern, "" when none
  std::vector<std::pair<std::string, std::string>> params;
  Handler handler;  // already wrapped in every layer
  // Not yet wrapped (see `Router::refuse_body`); empty: the router's
  // `refusal` answers.
  BodyFailure body_failure;
};

class Router {
 public:
  Router();

  // Registers `handler` for `method` on `pattern` (see the file comment). A
  // GET route also answers HEAD; the HTTP server drops the body. Registering
  // the same pattern again adds the method to the existing route.
  // `body_failure` answers for it when its body cannot be read (default: the
  // one set by `refuse_bodies`).
  Router& route(std::string_view pattern, std::string_view method, Handler handler,
                std::size_t body_limit = default_body_limit, BodyFailure body_failure = {});
  // Hands the one path `pattern` to `handler` for every method.
  Router& any(std::string_view pattern, Handler handler);
  // Hands `prefix` and every path below it to `handler` for any method; the
  // part of the path after the prefix ("" or starting with "/") is the
  // parameter named "rest".
  Router& service(std::string_view prefix, Handler handler);
  // The answer for a path that no route matches (default: the JSON 404).
  Router& fallback(Handler handler);
  // Adds a layer around every answer; later layers run outside earlier ones.
  Router& wrap(Middleware layer);
  // Sets the check that every request passes before its body is read (see
  // `Admission`); a later call replaces an earlier one.
  Router& admit(Admission check);
  // Sets how requests refused before routing are answered (default: the
  // status alone, with an empty body); a later call replaces an earlier one.
  Router& refuse(Refusal answer);
  Answer refusal(int status, std::string_view reason) const;
  // Sets the answer to an unreadable body for every endpoint without one of
  // its own (services, the fallback, wrong methods included).
  Router& refuse_bodies(BodyFailure answer);
  // The endpoint's `body_failure` answer, passed through every layer as its
  // handler's would be.
  boost::asio::awaitable<Answer> refuse_body(const Endpoint& endpoint, const Request& request,
                                             std::string reason) const;

  Endpoint resolve(std::string_view method, std::string_view path) const;

  // Runs `resolve`, the admission check and the handler with an already read
  // body; for callers that have the whole request in hand (tests, internal
  // dispatch).
  boost::asio::awaitable<Answer> dispatch(Request request) const;

 private:
  struct Segment {
    enum class Kind { literal, param, rest };
    Kind kind;
    std::string text;  // the literal, or the parameter's name
  };
  struct Method {
    std::string name;
    Handler handler;
    std::size_t body_limit;
    BodyFailure body_failure;
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<Method> methods;
    Handler service;      // set when one handler takes every method
    bool prefix = false;  // the pattern also covers every path below it
  };

  using Params = std::vector<std::pair<std::string, std::string>>;
  // How one route matches a path: its specificity segment by segment
  // (compared lexicographically, higher wins) and its parameters.
  struct Match {
    std::vector<int> score;
    Params params;
  };

  static std::vector<Segment> parse_pattern(std::string_view pattern);
  // Each false when the route does not match `path`, leaving `match` partly
  // filled.
  static bool match_prefix(const Route& route, std::string_view path, Match& match);
  static bool match_segments(const Route& route, std::string_view path,
                             const std::vector<std::size_t>& starts, Match& match);
  // "GET,HEAD" first when the route has GET, then its other methods.
  static std::string allowed_methods(const Route& route);

  Endpoint endpoint_of(const Route& route, std::string_view method, Params params) const;
  Handler wrapped(Handler inner) const;

  std::vector<Route> routes_;
  Handler fallback_;
  std::vector<Middleware> layers_;
  Admission admission_;
  Refusal refusal_;
  BodyFailure body_failure_;
};

// The 405 answer for a route offering `allowed` (already in answer order).
Answer method_not_allowed(std::string_view allowed);
// {"error":"not found"} with status 404: the default fallback.
Answer not_found();

}  // namespace wem::runtime
