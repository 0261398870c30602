// The request guard in front of every route, static service, wrong-method
// answer and the not-found answer of the daemon's router.
//
// It runs once a request's head is read, before its body (the router's
// admission check): a refused request never reaches its handler, its body
// is never read, and the server closes the connection after the refusal
// whenever a body was announced. The checks, in order; the first refusal
// answers:
//   1. the Host header gives the request's own origin (http, host and port,
//      nothing else), else 403 "invalid request host";
//   2. loopback mode: that host is loopback, else 403 "unauthenticated
//      access is limited to loopback hosts";
//   3. POST /api/auth/login and /api/auth/logout: one same-origin Origin
//      header (403), no query (400), and for login one throttled attempt per
//      peer address (429 with retry-after);
//   4. public requests (GET /api/auth/session; GET and HEAD of /login,
//      /login/ and /login/assets/...; the two POSTs above) need no
//      credentials; others need the policy's authorization (loopback mode,
//      bearer, Basic) or
//   5. a live session cookie (a store failure is 503), else
//   6. a page navigation to "/", "/wem" or "/wem/..." is redirected (303) to
//      "/login?next=" and the form-encoded target; anything else is 401
//      "WEM authentication required" with `www-authenticate`;
//   7. /api/ui/connection: no query (400) and one same-origin Origin (403);
//   8. methods other than GET, HEAD and OPTIONS: same origin, else 403
//      "requests must use the same origin".
// Paths are compared byte for byte on the raw target path, the very bytes
// the router matches, so the two can never disagree on what was asked for.
//
// A request let in on its session cookie (step 5) carries its
// `CookieSession` in `Request::extension` to the handler.
//
// Every answer carries the security headers of `protect_headers`, refusals
// included (the HTTP server's own, of requests it cannot read, among them:
// those get the guard's JSON error); answers of the handlers get
// `cache-control` "private, no-store" in token mode instead of "no-store".
//
// Thread-safety: the guard holds no state of its own besides the shared
// `AuthState`; the throttle and the session store guard themselves.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "wem/core/url.hpp"
#include "wem/runtime/http_router.hpp"
#include "wem/server/auth_state.hpp"

namespace wem::server::access {

inline constexpr std::string_view login_path = "/api/auth/login";
inline constexpr std::string_view logout_path = "/api/auth/logout";
inline constexpr std::string_view session_path = "/api/auth/session";
inline constexpr std::string_view connection_path = "/api/ui/connection";

// Installs the guard on `router`: the admission check of every request, the
// layer that sets the headers of every answer, and the answer to requests
// the server refuses before routing.
void protect(runtime::Router& router, AuthState auth);

// The guard's checks (steps 1 to 8 above): the refusal, or nullopt when the
// request goes on to its handler.
boost::asio::awaitable<std::optional<Answer>> screen(const AuthState& auth,
                                                     const runtime::Request& request);

// The target's path without its query ("/" when empty): the bytes the
// router matches.
std::string_view request_path(const runtime::Request& request);
// A query is present when the target holds "?", even with nothing after it.
bool has_query(const runtime::Request& request);
// POST /api/auth/login or /api/auth/logout.
bool is_authentication_request(const runtime::Request& request);
// The request's own origin from its first Host header: "http://" and the
// value, accepted only as a bare host with an optional port.
std::optional<Url> request_origin(const runtime::Request& request);
// The login session the request's `wem_session` cookie names, if it names
// one and the daemon is in token mode; whether it is live is not asked.
std::optional<CookieSession> cookie_session(const AuthState& auth, const runtime::Request& request);
// "localhost" (any case), an IPv4 address in 127.0.0.0/8, or [::1].
bool loopback_host(const Url& origin);
bool public_request(const runtime::Request& request);
// The 303 to the login page for an unauthenticated page navigation (GET or
// HEAD, Sec-Fetch-Dest "document" or an Accept that takes text/html, to a
// page of the UI); nullopt for any other request.
std::optional<Answer> login_redirect(const runtime::Request& request);
// `status` with {"error": message}; with `challenge` also
// `www-authenticate: Bearer realm="WEM"`.
Answer error(int status, std::string_view message, bool challenge = false);
// Sets (replacing) cache-control "no-store", x-frame-options,
// x-content-type-options, referrer-policy and content-security-policy.
void protect_headers(Answer& answer);

}  // namespace wem::server::access
