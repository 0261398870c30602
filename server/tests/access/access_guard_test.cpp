/*
 * Sends requests through routers protected by the access guard and compares whole answers with the
 * expected ones. The table tests pass each case through shown, which folds status and body or
 * redirect target into one string. Loopback mode, the default policy, judges by Host; token mode
 * asks for credentials unless the path is public. Since each refusal has its own text, the tables
 * also fix the order of the checks. The last tests look at the headers, which shown leaves out.
 */
#include "wem/server/access_guard.hpp"

#include <gtest/gtest.h>

#include "access_support.hpp"

namespace wem::server {
namespace {

using namespace tests;

// The answer as "status body", with the location of a redirect for its body.
std::string shown(const Answer& answer) {
  // A redirect shows as "303 -> /login?next=%2F", so its body is not compared. An answer with
  // neither location nor body keeps the space after the status, which is why some expected strings
  // are "405 " or "404 ".
  const auto location = answer.header("location");
  return std::to_string(answer.status) + " " +
         (location ? "-> " + std::string(*location) : answer.body);
}

// The message goes into the JSON unescaped, so it must hold no quote or backslash.
std::string refused(int status, std::string_view message) {
  return std::to_string(status) + R"( {"error":")" + std::string(message) + R"("})";
}

// Four of these five share status 403; only the text tells which check refused, so the cases
// compare it in full.
const std::string not_loopback =
    refused(403, "unauthenticated access is limited to loopback hosts");
const std::string bad_host = refused(403, "invalid request host");
const std::string unauthenticated = refused(401, "WEM authentication required");
const std::string auth_origin =
    refused(403, "Authentication requests require the same-origin Origin header");
const std::string other_origin = refused(403, "requests must use the same origin");

struct Case {
  const char* what;
  runtime::Request request;
  std::string answer;
};

class GuardTest : public AccessTest {
 protected:
  // EXPECT lets the remaining cases run after a mismatch, and `what` names the one that failed.
  // The cases run in order on one router, so any state it keeps carries over to the next case.
  void expect_answers(const runtime::Router& router, const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(shown(send(router, c.request)), c.answer) << c.what;
  }
};

TEST_F(GuardTest, LoopbackModeAdmitsOnlyLoopbackHosts) {
  // The local variable hides the fixture's method of the same name within its own initialiser,
  // hence the explicit this.
  const auto router = this->router(AccessPolicy());
  // hosted supplies an acceptable Host header, while request sends only the headers listed, so the
  // Host cases use request. A Host that cannot be read gets bad_host; a readable one that is not
  // loopback gets not_loopback, even for the login page.
  expect_answers(
      *router,
      {
          {"loopback name and port", request("GET", "/healthz", {{"host", "localhost:9110"}}),
           "200 ok\n"},
          {"loopback name in capitals", request("GET", "/healthz", {{"host", "LOCALHOST"}}),
           "200 ok\n"},
          {"any 127/8 address", request("GET", "/healthz", {{"host", "127.1.2.3"}}), "200 ok\n"},
          {"::1 with port", request("GET", "/healthz", {{"host", "[::1]:9110"}}), "200 ok\n"},
          {"no Host", request("GET", "/healthz"), bad_host},
          {"Host with a path", request("GET", "/healthz", {{"host", "127.0.0.1/x"}}), bad_host},
          {"Host with a query", request("GET", "/healthz", {{"host", "127.0.0.1?"}}), bad_host},
          {"the login page too", request("GET", "/login", {{"host", "wem.example"}}), not_loopback},
          {"unsafe method from elsewhere",
           hosted("POST", "/api/experiments/projects", {{"origin", "http://evil.example"}}),
           other_origin},
          {"login without Origin", hosted("POST", "/api/auth/login"), auth_origin},
      });
}

// Several cases would fail two checks, and the answer shows which comes first. The WebSocket
// request with a bare "?" also lacks an Origin, yet is refused for its query. An unknown path gets
// 401 without a token and 404 only with one, so strangers cannot learn which routes exist.
TEST_F(GuardTest, TokenModeChecksInOrder) {
  const auto router = this->router(token_policy());
  const Headers with_token = {{"authorization", bearer}};
  const Headers same_origin = {{"origin", own_origin}};
  // A token lifts the loopback limit on Host but not the need for a valid one. For unsafe methods
  // a foreign Origin or Referer is refused, while having neither passes: that PATCH reaches the
  // content type check and gets 415. The login and WebSocket routes are stricter and need the
  // Origin itself.
  expect_answers(
      *router,
      {
          {"every route needs credentials", hosted("GET", "/healthz"), unauthenticated},
          {"a bearer token", hosted("GET", "/healthz", with_token), "200 ok\n"},
          {"any Host name with a token",
           request("GET", "/healthz", {{"host", "wem.example"}, {"authorization", bearer}}),
           "200 ok\n"},
          {"a Host that is no host", request("GET", "/healthz", {{"authorization", bearer}}),
           bad_host},
          {"the login page is public", hosted("GET", "/login"), "200 login page"},
          {"so are its assets", hosted("HEAD", "/login/assets/login.js"), "200 login asset"},
          {"and the session state", hosted("GET", "/api/auth/session"),
           R"(200 {"authenticated":false,"authentication_required":true})"},
          {"unknown paths are refused first", hosted("DELETE", "/nothing"), unauthenticated},
          {"then answered 404", hosted("GET", "/nothing", with_token),
           R"(404 {"error":"not found"})"},
          {"or 405", hosted("DELETE", "/api/experiments/projects", with_token), "405 "},
          {"login with a query", hosted("POST", "/api/auth/login?next=/", same_origin),
           refused(400, "Authentication requests must not use query parameters")},
          {"login from another port",
           hosted("POST", "/api/auth/logout", {{"origin", "http://127.0.0.1:9111"}}), auth_origin},
          {"WebSocket with a query", hosted("GET", "/api/ui/connection?", with_token),
           refused(400, "WebSocket connection URL must not contain query parameters")},
          {"WebSocket without Origin", hosted("GET", "/api/ui/connection", with_token),
           refused(403, "WebSocket requires the same-origin Origin header")},
          {"unsafe method from elsewhere",
           hosted("PATCH", "/api/experiments/runs/r",
                  {{"authorization", bearer}, {"referer", "http://evil.example/"}}),
           other_origin},
          {"unsafe method without any origin",
           hosted("PATCH", "/api/experiments/runs/r", with_token),
           "415 Expected request with `Content-Type: application/json`"},
      });
}

// A redirect needs a GET or HEAD, a page path and a sign that HTML is wanted; failing one of
// these, the answer is the plain 401 that a script can handle. The target is percent-encoded
// whole, so the "?" and "=" of /wem/runs?id=1 stay inside the next parameter.
TEST_F(GuardTest, PageNavigationsGoToTheLoginPage) {
  const auto router = this->router(token_policy());
  const auto navigation = [](std::string method, std::string target, Headers headers) {
    return hosted(std::move(method), std::move(target), std::move(headers));
  };
  // This header is enough without an Accept, but does not turn an API path or a POST into a
  // navigation.
  const Headers document = {{"sec-fetch-dest", "document"}};
  expect_answers(
      *router,
      {
          {"a document", navigation("GET", "/wem/runs?id=1", document),
           "303 -> /login?next=%2Fwem%2Fruns%3Fid%3D1"},
          {"HEAD of the UI root", navigation("HEAD", "/wem/", document),
           "303 -> /login?next=%2Fwem%2F"},
          {"Accept of HTML", navigation("GET", "/", {{"accept", "text/html"}}),
           "303 -> /login?next=%2F"},
          {"HTML among others",
           navigation("GET", "/wem", {{"accept", "image/png, TEXT/HTML ;level=1; q=0.5"}}),
           "303 -> /login?next=%2Fwem"},
          {"HTML refused by q=0", navigation("GET", "/wem", {{"accept", "text/html;q=0"}}),
           unauthenticated},
          {"q that is no number", navigation("GET", "/wem", {{"accept", "text/html;q=abc"}}),
           unauthenticated},
          {"q above 1", navigation("GET", "/wem", {{"accept", "text/html;q=2"}}), unauthenticated},
          {"any type", navigation("GET", "/wem", {{"accept", "*/*"}}), unauthenticated},
          {"an API path", navigation("GET", "/api/experiments/stats", document), unauthenticated},
          {"a POST", navigation("POST", "/wem", document), unauthenticated},
      });
}

// What a hostile or confused client may try; none of it may pass.
TEST_F(GuardTest, AdversarialRequests) {
  const auto loopback = this->router(AccessPolicy());
  expect_answers(
      *loopback,
      {
          {"rebound name", request("GET", "/healthz", {{"host", "evil.example"}}), not_loopback},
          {"rebound subdomain",
           request("GET", "/healthz", {{"host", "localhost.evil.example:9110"}}), not_loopback},
          {"loopback-looking name", request("GET", "/healthz", {{"host", "127.0.0.1.nip.io"}}),
           not_loopback},
          {"fully qualified loopback name", request("GET", "/healthz", {{"host", "localhost."}}),
           not_loopback},
          {"IPv4-mapped loopback", request("GET", "/healthz", {{"host", "[::ffff:127.0.0.1]"}}),
           not_loopback},
          {"every address", request("GET", "/healthz", {{"host", "0.0.0.0"}}), not_loopback},
          {"user before a loopback host",
           request("GET", "/healthz", {{"host", "evil.example@127.0.0.1"}}), bad_host},
          {"loopback user before a host",
           request("GET", "/healthz", {{"host", "127.0.0.1@evil.example"}}), bad_host},
          {"Origin null on login", hosted("POST", "/api/auth/login", {{"origin", "null"}}),
           auth_origin},
      });

  const auto token = this->router(token_policy());
  // Before "==" the last base64 letter carries two data bits and four padding bits. Here "g" is
  // 32, 100000 in binary, and "h" is 33, 100001, so swapping them changes padding alone. A lenient
  // decoder would yield the same bytes for both; only the canonical spelling may pass.
  const std::string canonical = "cW96OnNlY3JldDp0b2tlbi0wMTIzNDU2Nzg5YWJjZGVmZ2hpag==";
  // The browser case repeats credentials that have just passed and adds only Sec-Fetch-Site, so
  // that header alone causes the refusal. The oversized bearer begins with the valid token, so a
  // match on the prefix would wrongly admit it.
  expect_answers(
      *token,
      {
          {"Basic, canonical", hosted("GET", "/healthz", {{"authorization", "Basic " + canonical}}),
           "200 ok\n"},
          {"Basic, the same bytes with non-zero padding bits",
           hosted(
               "GET", "/healthz",
               {{"authorization", "Basic " + canonical.substr(0, canonical.size() - 3) + "h=="}}),
           unauthenticated},
          {"Basic without padding",
           hosted("GET", "/healthz",
                  {{"authorization", "Basic " + canonical.substr(0, canonical.size() - 2)}}),
           unauthenticated},
          {"Basic from a browser",
           hosted("GET", "/healthz",
                  {{"authorization", "Basic " + canonical}, {"sec-fetch-site", "none"}}),
           unauthenticated},
          {"oversized bearer",
           hosted("GET", "/healthz", {{"authorization", bearer + std::string(2048, 'x')}}),
           unauthenticated},
          {"Origin null on login", hosted("POST", "/api/auth/login", {{"origin", "null"}}),
           auth_origin},
      });

  // Ten logins from one peer, then every forwarding header a proxy might
  // set: the throttle counts the TCP peer alone.
  const Headers origin = {{"origin", own_origin}, {"content-type", "application/json"}};
  // All ten must get 401, which shows that the throttle does not set in early; the next attempt is
  // the first to get 429.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(send(*token, hosted("POST", "/api/auth/login", origin, R"({"password":"x"})")).status,
              401);
  for (const auto& [name, value] : Headers{{"x-forwarded-for", "10.9.9.9"},
                                           {"x-real-ip", "10.9.9.9"},
                                           {"forwarded", "for=10.9.9.9"},
                                           {"client-ip", "10.9.9.9"}}) {
    // A fresh copy each turn, so each forwarding header is tried alone.
    Headers forwarded = origin;
    forwarded.emplace_back(name, value);
    const Answer answer = send(*token, hosted("POST", "/api/auth/login", forwarded, "{}"));
    EXPECT_EQ(answer.body, R"({"error":"Too many login attempts. Try again later."})") << name;
    EXPECT_EQ(answer.status, 429) << name;
    // A missing header becomes 0 and fails the range check below instead of reading an empty
    // optional.
    const int retry_after = std::stoi(std::string(answer.header("retry-after").value_or("0")));
    EXPECT_TRUE(retry_after >= 1 && retry_after <= 60) << name << " " << retry_after;
  }
}

// The guard judges the raw path, the bytes the router matches: no spelling
// of a path lets a public rule open a protected route, and nothing below
// /login/assets/ leaves the UI directory.
TEST_F(GuardTest, PathsAreJudgedOnTheRoutersBytes) {
  const auto router = this->router(token_policy());
  // A 404 without a body means the guard let the path through as public and no asset was found;
  // the 404 for an unknown route has a JSON body. A 401 means the guard itself refused.
  const std::string empty_404 = "404 ";
  // The control case comes first to show that the asset route works, so the 404s below are not due
  // to a missing route. Dot segments and escapes are not resolved:
  // /login/assets/../../api/experiments/projects still counts as an asset path and never reaches
  // the API, while /%6cogin is not taken for /login.
  expect_answers(
      *router,
      {
          {"control", hosted("GET", "/login/assets/login.js"), "200 login asset"},
          {"dot segments below the assets", hosted("GET", "/login/assets/../../secret.txt"),
           empty_404},
          {"encoded dot segments", hosted("GET", "/login/assets/%2e%2e/%2E%2E/secret.txt"),
           empty_404},
          {"encoded slashes", hosted("GET", "/login/assets/..%2f..%2fsecret.txt"), empty_404},
          {"an encoded absolute path", hosted("GET", "/login/assets/%2fetc%2fpasswd"), empty_404},
          {"a doubled slash", hosted("GET", "/login/assets//etc/passwd"), empty_404},
          {"out of the assets into the API",
           hosted("GET", "/login/assets/../../api/experiments/projects"), empty_404},
          {"backslashes", hosted("GET", "/login/assets/..%5c..%5csecret.txt"), empty_404},
          {"the assets prefix alone", hosted("GET", "/login/assets"), unauthenticated},
          {"a sibling of the login page", hosted("GET", "/login/../api/experiments/projects"),
           unauthenticated},
          {"dot segments after the session path",
           hosted("GET", "/api/auth/session/../../experiments/projects"), unauthenticated},
          {"an encoded public path", hosted("GET", "/api/auth/%73ession"), unauthenticated},
          {"an encoded login page", hosted("GET", "/%6cogin"), unauthenticated},
          {"the login page in capitals", hosted("GET", "/LOGIN"), unauthenticated},
          {"the login page with an encoded slash", hosted("GET", "/login%2f"), unauthenticated},
          {"a trailing slash", hosted("GET", "/api/auth/session/"), unauthenticated},
          {"a doubled leading slash", hosted("GET", "//api/experiments/projects"), unauthenticated},
          {"a doubled inner slash", hosted("GET", "/api//experiments/projects"), unauthenticated},
          {"logout read as a page", hosted("GET", "/api/auth/logout"), unauthenticated},
          {"login posted to its page", hosted("POST", "/login", {{"origin", own_origin}}),
           unauthenticated},
      });
}

// The security headers besides cache-control.
const std::vector<std::pair<std::string, std::string>> fixed_security_headers = {
    {"x-frame-options", "DENY"},
    {"x-content-type-options", "nosniff"},
    {"referrer-policy", "no-referrer"},
    {"content-security-policy", "frame-ancestors 'none'; base-uri 'self'"}};

TEST_F(GuardTest, SecurityHeadersOnEveryAnswer) {
  // In token mode "private" marks answers to requests the guard let through, including a 404 and a
  // missing public asset. Its own 401 and its redirect to the login page carry plain no-store, as
  // does everything in loopback mode.
  const struct {
    bool token_mode;
    runtime::Request request;
    std::string cache_control;
  } cases[] = {
      {false, hosted("GET", "/healthz"), "no-store"},
      {false, hosted("GET", "/assets/app.js"), "no-store"},
      {false, hosted("PUT", "/healthz"), "no-store"},
      {false, request("GET", "/healthz"), "no-store"},
      {true, hosted("GET", "/healthz", {{"authorization", bearer}}), "private, no-store"},
      {true, hosted("GET", "/missing", {{"authorization", bearer}}), "private, no-store"},
      {true, hosted("GET", "/login/assets/missing.js"), "private, no-store"},
      {true, hosted("GET", "/healthz"), "no-store"},
      {true, hosted("GET", "/wem", {{"sec-fetch-dest", "document"}}), "no-store"},
  };
  const auto loopback = this->router(AccessPolicy());
  const auto token = this->router(token_policy());
  for (const auto& c : cases) {
    const Answer answer = send(c.token_mode ? *token : *loopback, c.request);
    const std::string what = c.request.method + " " + c.request.target + " " + shown(answer);
    // Counted as well as compared, since looking up one value would not reveal a second header of
    // the same name.
    EXPECT_EQ(header_count(answer, "cache-control"), 1u) << what;
    EXPECT_EQ(answer.header("cache-control"), c.cache_control) << what;
    for (const auto& [name, value] : fixed_security_headers) {
      EXPECT_EQ(header_count(answer, name), 1u) << what << " " << name;
      EXPECT_EQ(answer.header(name), value) << what;
    }
  }
}

// A handler's own cache-control is replaced, not joined by a second one.
TEST_F(GuardTest, HandlerCacheControlIsReplaced) {
  for (bool token_mode : {false, true}) {
    // Built by hand because the test needs a handler that sets headers of its own, both in
    // conflict with the guard's.
    runtime::Router router;
    router.route("/cached", "GET", [](const runtime::Request&) -> boost::asio::awaitable<Answer> {
      co_return Answer{
          200, {{"cache-control", "max-age=60"}, {"x-frame-options", "SAMEORIGIN"}}, "x"};
    });
    auto auth = AuthState::create(token_mode ? token_policy() : AccessPolicy(), engine_);
    // ASSERT, not EXPECT: the next line dereferences the result.
    ASSERT_TRUE(auth);
    access::protect(router, std::move(*auth));
    // The bearer token is sent in both modes; loopback mode does not need it, and the handler must
    // be reached in each.
    const Answer answer = send(router, hosted("GET", "/cached", {{"authorization", bearer}}));
    EXPECT_EQ(header_count(answer, "cache-control"), 1u);
    EXPECT_EQ(answer.header("cache-control"), token_mode ? "private, no-store" : "no-store");
    EXPECT_EQ(answer.header("x-frame-options"), "DENY");
  }
}

// What the HTTP server refuses before any route sees it (a head it cannot
// read) is answered like the guard's own refusals, in either mode.
TEST_F(GuardTest, RefusalsBeforeRoutingAreAnsweredLikeTheGuards) {
  for (const bool token_mode : {false, true}) {
    const auto router = this->router(token_mode ? token_policy() : AccessPolicy());
    // Called directly, since there is no parsed request to send: no path, Host or credentials to
    // judge. The cache-control is therefore plain no-store in token mode too, as for the guard's
    // refusals.
    const Answer answer = router->refusal(431, "request header larger than 64 bytes");
    EXPECT_EQ(shown(answer), refused(431, "request header larger than 64 bytes"));
    EXPECT_EQ(answer.header("content-type"), "application/json");
    EXPECT_EQ(answer.header("cache-control"), "no-store");
    for (const auto& [name, value] : fixed_security_headers)
      EXPECT_EQ(answer.header(name), value) << token_mode;
  }
}

}  // namespace
}  // namespace wem::server
