/*
 * Decides whether a request may reach its handler, and puts the same protective headers on
 * refusals and handler answers. protect installs three hooks on the router: admission runs screen,
 * the wrapper finishes the handler's answer, and the third shapes refusals made before routing.
 * screen checks host, loopback, login and logout posts, credentials and origin in that order, and
 * the first check to yield an answer ends it. An empty optional means the request may go on. The
 * admission hook shares ownership of one immutable AuthState.
 */
#include "wem/server/access_guard.hpp"

#include <memory>
#include <utility>

namespace wem::server::access {
namespace {

namespace asio = boost::asio;

// The comparison is case-sensitive, so a method sent as "get" counts as unsafe and has to pass the
// origin check.
bool is_safe_method(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// Step 3: the login and logout posts.
std::optional<Answer> check_authentication_request(const AuthState& auth,
                                                   const runtime::Request& request,
                                                   const Url& own_origin) {
  if (!is_authentication_request(request)) return std::nullopt;
  if (!auth.policy.required_origin(request, own_origin))
    return error(status_forbidden, "Authentication requests require the same-origin Origin header");
  if (has_query(request))
    return error(status_bad_request, "Authentication requests must not use query parameters");
  // Logout stops here. Only a login post that passed the origin and query checks reaches the
  // throttle.
  if (request_path(request) != login_path) return std::nullopt;
  // The TCP peer alone: forwarding headers are the client's to choose.
  const LoginThrottle::Verdict verdict = auth.attempt(request.peer_address);
  if (!verdict.allowed) return throttled(verdict.retry_after);
  return std::nullopt;
}

// Steps 5 and 6, for a request that is neither public nor authorized.
asio::awaitable<std::optional<Answer>> check_session(const AuthState& auth,
                                                     const runtime::Request& request) {
  const std::optional<CookieSession> session = cookie_session(auth, request);
  if (session) {
    // A failed lookup says nothing about the session, so it gets its own answer instead of being
    // treated as logged out.
    EngineResult<bool> live = co_await session->active();
    if (!live) co_return auth_unavailable();
    if (*live) co_return std::nullopt;
  }
  std::optional<Answer> redirect = login_redirect(request);
  if (redirect) co_return redirect;
  co_return error(status_unauthorized, "WEM authentication required", true);
}

// Steps 7 and 8.
std::optional<Answer> check_origin_rules(const AuthState& auth, const runtime::Request& request,
                                         const Url& own_origin) {
  // A WebSocket handshake is a GET, which the method rule below lets through, so this path needs
  // an origin check of its own.
  if (request_path(request) == connection_path) {
    if (has_query(request))
      return error(status_bad_request,
                   "WebSocket connection URL must not contain query parameters");
    if (!auth.policy.required_origin(request, own_origin))
      return error(status_forbidden, "WebSocket requires the same-origin Origin header");
  }
  if (!is_safe_method(request.method) && !auth.policy.same_origin(request, own_origin))
    return error(status_forbidden, "requests must use the same origin");
  return std::nullopt;
}

// The admission check: `screen`, its refusals with the security headers. A
// request let in on its session cookie carries the session to its handler,
// which may check it again later (the UI's live connection does).
asio::awaitable<std::optional<Answer>> admit(std::shared_ptr<const AuthState> auth,
                                             runtime::Request& request) {
  std::optional<Answer> refusal = co_await screen(*auth, request);
  if (refusal) {
    protect_headers(*refusal);
    co_return refusal;
  }
  // A request the policy authorizes by itself carries no session, even if it also sends a cookie.
  // Attaching one does not query the store again.
  if (!auth->policy.authorized(request)) {
    std::optional<CookieSession> session = cookie_session(*auth, request);
    if (session) request.extension = std::move(*session);
  }
  co_return refusal;
}

// The layer around every handler's answer.
asio::awaitable<Answer> finish(bool token_mode, const runtime::Request& request,
                               const runtime::Handler& next) {
  Answer answer = co_await next(request);
  // Must come before the token-mode line, which then sets cache-control to its stricter "private,
  // no-store" value.
  protect_headers(answer);
  // What a handler answers may be private to the credentials it was given.
  if (token_mode) answer.set_header("cache-control", "private, no-store");
  co_return answer;
}

}  // namespace

void protect(runtime::Router& router, AuthState auth) {
  // auth is moved from here, so everything below reads the state through shared. The hook passes
  // the pointer by value, which keeps the state alive while admit is suspended.
  auto shared = std::make_shared<const AuthState>(std::move(auth));
  const bool token_mode = shared->policy.token_mode();
  router.admit([shared](runtime::Request& request) { return admit(shared, request); });
  router.wrap([token_mode](const runtime::Request& request, const runtime::Handler& next) {
    return finish(token_mode, request, next);
  });
  // What the server refuses before any route sees it is answered like the
  // guard's own refusals.
  router.refuse([](int status, std::string_view reason) {
    Answer answer = error(status, reason);
    protect_headers(answer);
    return answer;
  });
}

asio::awaitable<std::optional<Answer>> screen(const AuthState& auth,
                                              const runtime::Request& request) {
  const std::optional<Url> own_origin = request_origin(request);
  if (!own_origin) co_return error(status_forbidden, "invalid request host");
  if (!auth.policy.token_mode() && !loopback_host(*own_origin))
    co_return error(status_forbidden, "unauthenticated access is limited to loopback hosts");
  std::optional<Answer> refusal = check_authentication_request(auth, request, *own_origin);
  if (refusal) co_return refusal;
  // Public and authorized requests skip only the session check. The origin rules below still apply
  // to them, so a POST with valid credentials can end in a 403.
  if (!public_request(request) && !auth.policy.authorized(request)) {
    refusal = co_await check_session(auth, request);
    if (refusal) co_return refusal;
  }
  co_return check_origin_rules(auth, request, *own_origin);
}

// Builds the session from the cookie's digest and the session key, and gives none if either is
// absent. The result is not known to be live until active() says so.
std::optional<CookieSession> cookie_session(const AuthState& auth,
                                            const runtime::Request& request) {
  const std::optional<AuthDigest> digest = auth.policy.cookie_digest(request);
  if (!digest || !auth.session_key) return std::nullopt;
  return CookieSession{auth.engine, *auth.session_key, *digest};
}

Answer error(int status, std::string_view message, bool challenge) {
  Answer answer = json_error(status, message);
  if (challenge) answer.headers.emplace_back("www-authenticate", R"(Bearer realm="WEM")");
  return answer;
}

void protect_headers(Answer& answer) {
  // Handlers' answers pass through here too, so caching is refused for pages and files as well as
  // for errors.
  answer.set_header("cache-control", "no-store");
  answer.set_header("x-frame-options", "DENY");
  answer.set_header("x-content-type-options", "nosniff");
  answer.set_header("referrer-policy", "no-referrer");
  answer.set_header("content-security-policy", "frame-ancestors 'none'; base-uri 'self'");
}

}  // namespace wem::server::access
