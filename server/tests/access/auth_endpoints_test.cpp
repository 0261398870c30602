/*
 * Drives login, logout and session requests through the full router that AccessTest builds over
 * the running test's engine, and compares status, body and cookie with exact texts. The helpers
 * form requests as a browser on the daemon's own origin would; cookie_of takes the cookie from a
 * login's answer, and later requests send it back to see whether its session still counts.
 * Sessions are kept in the engine's store, so routers built in one test share them, and the last
 * test uses this to act out a restart.
 */
#include "wem/server/auth_endpoints.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "access_support.hpp"

namespace wem::server {
namespace {

using namespace tests;

const std::string not_required = R"({"authenticated":true,"authentication_required":false})";
const std::string logged_in = R"({"authenticated":true,"authentication_required":true})";
const std::string logged_out = R"({"authenticated":false,"authentication_required":true})";
const std::string invalid_login = R"({"error":"Invalid login request."})";

// A login post as a browser on the daemon's own origin sends it.
runtime::Request login(std::string body, Headers more = {}, std::string type = "application/json") {
  Headers headers = {{"origin", own_origin}, {"content-type", std::move(type)}};
  headers.insert(headers.end(), more.begin(), more.end());
  return hosted("POST", "/api/auth/login", std::move(headers), std::move(body));
}

runtime::Request logout(Headers more = {}) {
  more.emplace_back("origin", own_origin);
  return hosted("POST", "/api/auth/logout", std::move(more));
}

runtime::Request session(Headers more = {}) {
  return hosted("GET", "/api/auth/session", std::move(more));
}

// The token is pasted in unescaped, which gives valid JSON only as long as api_token holds no
// quote, backslash or control character.
std::string password_body() { return R"({"password":")" + api_token + R"("})"; }

// The cookie value a login set, checked for its form.
std::string cookie_of(const Answer& answer, bool secure) {
  // A missing header becomes an empty string and so fails the match with a message. The string
  // needs a name of its own because `match` keeps iterators into it.
  const std::string set = std::string(answer.header("set-cookie").value_or(""));
  // 604800 seconds are seven days (7 * 86400). Group 1 is the value, and group 2 matches only when
  // the Secure attribute is present.
  static const std::regex form(
      "wem_session=([0-9a-f]{64}); HttpOnly; SameSite=Strict; Path=/; Max-Age=604800(; Secure)?");
  std::smatch match;
  EXPECT_TRUE(std::regex_match(set, match, form)) << set;
  EXPECT_EQ(match[2].matched, secure) << set;
  // Name and value alone go back, as in a browser's Cookie header. After a failed match group 1 is
  // empty, which leaves a bare `wem_session=`.
  return "wem_session=" + match[1].str();
}

class AuthEndpointsTest : public AccessTest {};

TEST_F(AuthEndpointsTest, LoginBodiesAreReadStrictly) {
  for (bool token_mode : {false, true}) {
    // `this->` is needed: from its own initializer on, the new variable hides the method of the
    // same name.
    const auto router = this->router(token_mode ? token_policy() : AccessPolicy());
    const struct {
      runtime::Request request;
      const char* what;
    } refused[] = {
        {login(R"({"pass":"x"})"), "another member"},
        {login(R"({"password":"x","extra":1})"), "an extra member"},
        {login(R"({"password":"x","password":"x"})"), "a repeated member"},
        {login(R"({"password":1})"), "a number"},
        {login(R"({"password":"x"} trailing)"), "text after the object"},
        {login(R"({"password":)"), "cut JSON"},
        {login(R"({"password":"x"})", {}, "text/plain"), "not JSON by type"},
        {login(std::string(auth::login_body_limit, ' ')), "blank"},
    };
    for (const auto& r : refused) {
      const Answer answer = send(*router, r.request);
      EXPECT_EQ(answer.status, 400) << r.what;
      EXPECT_EQ(answer.body, invalid_login) << r.what;
    }
    // The body holds the right password, so the too_large status alone must get it refused, even
    // though the text would parse.
    runtime::Request too_large = login(password_body());
    too_large.body.status = BodyRead::Status::too_large;
    EXPECT_EQ(send(*router, too_large).body, invalid_login);
  }
}

TEST_F(AuthEndpointsTest, WithoutATokenNothingNeedsALogin) {
  const auto router = this->router(AccessPolicy());
  const Answer answer = send(*router, login(R"({"password":"anything"})"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, not_required);
  EXPECT_FALSE(answer.header("set-cookie"));
  EXPECT_EQ(send(*router, session()).body, not_required);
  const Answer out = send(*router, logout());
  EXPECT_EQ(out.status, 204);
  // Max-Age=0 makes the browser drop its cookie. Secure is absent here because the policy has no
  // https origin.
  EXPECT_EQ(out.header("set-cookie"), "wem_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
}

TEST_F(AuthEndpointsTest, ASessionFromLoginToLogout) {
  const auto router = this->router(token_policy("https://wem.example"));
  // Swaps the daemon's own origin, which login() and logout() put in, for the public one this
  // policy was given. Session requests carry no Origin header and so go out without it.
  auto proxied = [&](runtime::Request r) {
    for (auto& header : r.headers)
      if (header.first == "origin") header.second = "https://wem.example";
    return r;
  };
  const Answer wrong = send(*router, proxied(login(R"({"password":"not the token"})")));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"error":"Invalid password."})");
  EXPECT_FALSE(wrong.header("set-cookie"));

  const Answer first = send(*router, proxied(login(password_body())));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, logged_in);
  const std::string cookie = cookie_of(first, true);
  EXPECT_EQ(send(*router, session({{"cookie", cookie}})).body, logged_in);
  // The session cookie opens the guarded routes too; after the logout below the same request gets
  // 401.
  EXPECT_EQ(send(*router, hosted("GET", "/healthz", {{"cookie", cookie}})).body, "ok\n");
  // A bearer token is no login.
  EXPECT_EQ(send(*router, session({{"authorization", bearer}})).body, logged_out);

  // A second login from the same browser replaces its session.
  const Answer second = send(*router, proxied(login(password_body(), {{"cookie", cookie}})));
  const std::string renewed = cookie_of(second, true);
  EXPECT_NE(renewed, cookie);
  EXPECT_EQ(send(*router, session({{"cookie", cookie}})).body, logged_out);
  EXPECT_EQ(send(*router, session({{"cookie", renewed}})).body, logged_in);

  const Answer out = send(*router, proxied(logout({{"cookie", renewed}})));
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.body, "");
  EXPECT_EQ(out.header("set-cookie"),
            "wem_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0; Secure");
  // The logout ended the session in the store as well, so a client that kept the old cookie gains
  // nothing by sending it.
  EXPECT_EQ(send(*router, session({{"cookie", renewed}})).body, logged_out);
  EXPECT_EQ(send(*router, hosted("GET", "/healthz", {{"cookie", renewed}})).status, 401);
  // Logging out without a session is no error, so a client may repeat it.
  EXPECT_EQ(send(*router, proxied(logout())).status, 204);
}

// A daemon restarted with another token: cookies made before are void.
TEST_F(AuthEndpointsTest, ANewTokenVoidsEveryCookie) {
  const auto before = this->router(token_policy());
  const std::string cookie = cookie_of(send(*before, login(password_body())), false);
  // Without this check the refusals below would prove nothing, since a cookie that never worked
  // would pass them as well.
  ASSERT_EQ(send(*before, session({{"cookie", cookie}})).body, logged_in);

  auto other = AccessPolicy::authenticated(std::string(40, 'n'), std::nullopt);
  ASSERT_TRUE(other);
  const auto after = this->router(std::move(*other));
  EXPECT_EQ(send(*after, session({{"cookie", cookie}})).body, logged_out);
  EXPECT_EQ(send(*after, hosted("GET", "/healthz", {{"cookie", cookie}})).status, 401);
  // The same token once more does not bring them back: they were deleted.
  const auto again = this->router(token_policy());
  EXPECT_EQ(send(*again, session({{"cookie", cookie}})).body, logged_out);
}

}  // namespace
}  // namespace wem::server
