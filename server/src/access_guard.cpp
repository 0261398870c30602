/*
 * Decides whether a request may reach the router's handlers, and puts the security headers on
 * refusals and handlers' answers alike. protect installs both parts: an admission check that runs
 * screen, and a wrapper around each handler. screen goes through host, login post, session and
 * origin checks in that order; the first refusal ends it, and an empty result admits the request.
 * Both the order and the meaning of "empty" matter to every helper here.
 */
#include "wem/server/access_guard.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <utility>

#include "wem/core/text.hpp"
#include "wem/server/query.hpp"
#include "wem/server/request_headers.hpp"

namespace wem::server::access {
namespace {

namespace asio = boost::asio;

constexpr int status_see_other = 303;
constexpr std::string_view loopback_name = "localhost";
constexpr std::string_view login_page_prefix = "/login?next=";

// The page navigations that are sent to the login page rather than refused.
bool is_ui_page(std::string_view path) {
  // The slash in the prefix matters: "/wem/runs" is a UI page, "/wemx" is not.
  return path == "/" || path == "/wem" || path.starts_with("/wem/");
}

// OPTIONS is the difference from is_read_method: it is spared the same-origin check but is never
// redirected to the login page.
bool is_safe_method(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

bool is_read_method(std::string_view method) { return method == "GET" || method == "HEAD"; }

// The view points into the request, or at a literal for an empty path, so it must not outlive the
// request.
std::string_view path_of(const runtime::Request& request) {
  return request.path.empty() ? std::string_view("/") : std::string_view(request.path);
}

// "?" counts even with nothing after it.
bool has_query(const runtime::Request& request) {
  return request.target.find('?') != std::string::npos;
}

bool is_authentication_request(const runtime::Request& request) {
  const std::string_view path = path_of(request);
  return request.method == "POST" && (path == login_path || path == logout_path);
}

// A q parameter's value: a number above 0 and at most 1.
bool positive_quality(std::string_view text) {
  text = trim_ows(text);
  // std::from_chars takes no leading plus sign, so it is removed first: "+0.5" passes.
  if (text.starts_with('+')) text.remove_prefix(1);
  float q = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), q);
  // The end test refuses trailing text: "0.5x" parses as 0.5 but stops before the x. "0" and "1.5"
  // fail the range, and an empty text fails to parse.
  return error == std::errc() && end == text.data() + text.size() && q > 0 && q <= 1;
}

// One element of an Accept value takes HTML: its media range is text/html
// and no q parameter rules it out.
bool accepts_html_element(std::string_view element) {
  std::size_t semicolon = element.find(';');
  if (!ascii_iequals(trim_ows(element.substr(0, semicolon)), "text/html")) return false;
  // For "text/html;level=1;q=0" the first pass cuts out "level=1" and skips it, the second finds
  // "q=0" and returns false. After the last parameter semicolon is npos, which ends the loop.
  while (semicolon != std::string_view::npos) {
    element.remove_prefix(semicolon + 1);
    semicolon = element.find(';');
    const std::string_view parameter = trim_ows(element.substr(0, semicolon));
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    if (!ascii_iequals(trim_ows(parameter.substr(0, equals)), "q")) continue;
    if (!positive_quality(parameter.substr(equals + 1))) return false;
  }
  return true;
}

bool is_page_navigation(const runtime::Request& request) {
  // "document" settles the matter at once; a different or absent value does not rule a navigation
  // out, and Accept decides.
  if (request.header("sec-fetch-dest") == std::optional<std::string_view>("document")) return true;
  const auto accept = request.header("accept");
  if (!accept || !is_visible_text(*accept)) return false;
  std::string_view rest = *accept;
  while (true) {
    // "application/json, text/html;q=0.9" fails on its first element and matches on its second.
    // The last element has no comma after it, so it is tested before the loop gives up.
    const std::size_t comma = rest.find(',');
    if (accepts_html_element(rest.substr(0, comma))) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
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
  // Logout ends here, unthrottled. Logins refused above for their origin or query spend no
  // attempt, while one that gets this far is counted before its password is compared, so correct
  // logins use up attempts too.
  if (path_of(request) != login_path) return std::nullopt;
  // The TCP peer alone: forwarding headers are the client's to choose.
  const LoginThrottle::Verdict verdict = auth.attempt(request.peer_address);
  if (!verdict.allowed) return throttled(verdict.retry_after);
  return std::nullopt;
}

// Steps 5 and 6, for a request that is neither public nor authorized.
asio::awaitable<std::optional<Answer>> check_session(const AuthState& auth,
                                                     const runtime::Request& request) {
  const std::optional<AuthDigest> digest = auth.policy.cookie_digest(request);
  if (digest && auth.session_key) {
    const CookieSession session{auth.engine, *auth.session_key, *digest};
    EngineResult<bool> live = co_await session.active();
    // An engine failure is not treated as a missing session: sending the client to log in again
    // would be misleading when its session may still be live.
    if (!live) co_return auth_unavailable();
    if (*live) co_return std::nullopt;
  }
  // Page loads in a browser are led to the login page; other requests get a 401 with a Bearer
  // challenge that a program can act on.
  std::optional<Answer> redirect = login_redirect(request);
  if (redirect) co_return redirect;
  co_return error(status_unauthorized, "WEM authentication required", true);
}

// Steps 7 and 8.
std::optional<Answer> check_origin_rules(const AuthState& auth, const runtime::Request& request,
                                         const Url& own_origin) {
  // A WebSocket handshake is commonly a GET, which the method test below would let pass without
  // looking at the origin, so this path has its own check.
  if (path_of(request) == connection_path) {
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

// The admission check: `screen`, its refusals with the security headers.
asio::awaitable<std::optional<Answer>> admit(std::shared_ptr<const AuthState> auth,
                                             const runtime::Request& request) {
  // admit takes the shared pointer by value, so the coroutine's frame keeps the AuthState alive
  // while screen, which has only a reference, is suspended on the engine.
  std::optional<Answer> refusal = co_await screen(*auth, request);
  if (refusal) protect_headers(*refusal);
  co_return refusal;
}

// The layer around every handler's answer.
asio::awaitable<Answer> finish(bool token_mode, const runtime::Request& request,
                               const runtime::Handler& next) {
  Answer answer = co_await next(request);
  // protect_headers sets cache-control as well, so the token-mode value must be written after it.
  protect_headers(answer);
  // What a handler answers may be private to the credentials it was given.
  if (token_mode) answer.set_header("cache-control", "private, no-store");
  co_return answer;
}

}  // namespace

void protect(runtime::Router& router, AuthState auth) {
  auto shared = std::make_shared<const AuthState>(std::move(auth));
  // Read through shared, because auth has been moved from.
  const bool token_mode = shared->policy.token_mode();
  router.admit([shared](const runtime::Request& request) { return admit(shared, request); });
  router.wrap([token_mode](const runtime::Request& request, const runtime::Handler& next) {
    return finish(token_mode, request, next);
  });
}

asio::awaitable<std::optional<Answer>> screen(const AuthState& auth,
                                              const runtime::Request& request) {
  // The origin checks further down compare against this value, so a request without a usable Host
  // is refused before anything else.
  const std::optional<Url> own_origin = request_origin(request);
  if (!own_origin) co_return error(status_forbidden, "invalid request host");
  // What counts is the Host header, not the connection: without token mode, a request that names
  // another host is refused even if it came in over loopback.
  if (!auth.policy.token_mode() && !loopback_host(*own_origin))
    co_return error(status_forbidden, "unauthenticated access is limited to loopback hosts");
  // Must run before the public test: login and logout posts are public and would otherwise pass
  // without their origin, query and throttle checks.
  std::optional<Answer> refusal = check_authentication_request(auth, request, *own_origin);
  if (refusal) co_return refusal;
  if (!public_request(request) && !auth.policy.authorized(request)) {
    refusal = co_await check_session(auth, request);
    if (refusal) co_return refusal;
  }
  // Public and authorized requests are held to these rules too; a valid credential does not excuse
  // a foreign origin.
  co_return check_origin_rules(auth, request, *own_origin);
}

std::optional<Url> request_origin(const runtime::Request& request) {
  const auto host = request.header("host");
  if (!host || !is_visible_text(*host)) return std::nullopt;
  // Parsing the header as a URL exposes whatever does not belong in a host: "a@h" yields
  // credentials, "h/x" a path other than "/", "h?x" a query. "h:8080" passes.
  auto url = parse_url("http://" + std::string(*host));
  if (!url || url->has_credentials() || url->path != "/" || url->query || url->fragment)
    return std::nullopt;
  return std::move(*url);
}

bool loopback_host(const Url& origin) {
  // Only the exact name counts; "app.localhost" is refused, and no name is resolved.
  if (origin.host_kind == HostKind::domain) return origin.host == loopback_name;
  // The URL parser has written the address in its canonical form; the
  // listener's rule judges it.
  const auto address = SocketAddress::parse(origin.host + ":0");
  return address && address->is_loopback();
}

bool public_request(const runtime::Request& request) {
  const std::string_view path = path_of(request);
  // Session status is open to GET alone; a HEAD for the same path needs authorization.
  if (request.method == "GET" && path == session_path) return true;
  if (is_read_method(request.method) &&
      (path == "/login" || path == "/login/" || path.starts_with("/login/assets/")))
    return true;
  // These posts cannot demand a session, since login is what creates one.
  return is_authentication_request(request);
}

std::optional<Answer> login_redirect(const runtime::Request& request) {
  if (!is_read_method(request.method) || !is_page_navigation(request) ||
      !is_ui_page(path_of(request)))
    return std::nullopt;
  // The whole target is kept, query included. Encoding it stops its own "&" or "#" from cutting
  // the next parameter short.
  const std::string_view target =
      request.target.empty() ? std::string_view("/") : std::string_view(request.target);
  // A 303 has the client fetch the login page with a new request to the given location.
  return Answer{status_see_other,
                {{"location", std::string(login_page_prefix) + form_urlencode(target)}},
                {}};
}

Answer error(int status, std::string_view message, bool challenge) {
  Answer answer = json_error(status, message);
  if (challenge) answer.headers.emplace_back("www-authenticate", R"(Bearer realm="WEM")");
  return answer;
}

// X-Frame-Options and frame-ancestors express the same ban on framing for older and newer
// browsers, so change them together.
void protect_headers(Answer& answer) {
  answer.set_header("cache-control", "no-store");
  answer.set_header("x-frame-options", "DENY");
  answer.set_header("x-content-type-options", "nosniff");
  answer.set_header("referrer-policy", "no-referrer");
  answer.set_header("content-security-policy", "frame-ancestors 'none'; base-uri 'self'");
}

}  // namespace wem::server::access
