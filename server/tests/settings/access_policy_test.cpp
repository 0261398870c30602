#include "wem/server/access_policy.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "access_support.hpp"

namespace wem::server {
namespace {

using tests::api_token;
using tests::Headers;
using tests::request;

std::string hex(const AuthDigest& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : digest) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

// The report main prints for a refused start-up, or "ok".
std::string outcome(const std::optional<std::string>& origin,
                    const std::optional<std::string>& token) {
  auto policy = AccessPolicy::from_settings(origin, token);
  return policy ? "ok" : policy.error().report();
}

TEST(AccessPolicyTest, StartUpRefusesBadSettingsWithFixedTexts) {
  const std::string token_rule =
      "Error: WEM_API_TOKEN must contain 32..256 printable ASCII characters without whitespace\n";
  const std::string not_bare =
      "Error: WEM_PUBLIC_ORIGIN must contain only HTTP(S) scheme, host, and optional port\n";
  const std::string token_32(32, 'x');
  const std::string token_256(256, '~');
  const struct {
    std::optional<std::string> origin;
    std::optional<std::string> token;
    std::string report;
  } cases[] = {
      {std::nullopt, std::nullopt, "ok"},
      {std::nullopt, token_32, "ok"},
      {std::nullopt, token_256, "ok"},
      {std::nullopt, std::string(31, 'x'), token_rule},
      {std::nullopt, std::string(257, 'x'), token_rule},
      {std::nullopt, std::string(31, 'x') + " ", token_rule},
      {std::nullopt, std::string(32, 'x') + "\xC3\xA9", token_rule},
      {std::nullopt, "", token_rule},
      // An origin without a token is refused before it is looked at.
      {"not a url", std::nullopt, "Error: WEM_PUBLIC_ORIGIN requires WEM_API_TOKEN\n"},
      {"", std::nullopt, "Error: WEM_PUBLIC_ORIGIN requires WEM_API_TOKEN\n"},
      {"example.com", token_32,
       "Error: WEM_PUBLIC_ORIGIN must be an absolute HTTP(S) origin\n\nCaused by:\n    "
       "missing scheme\n"},
      {"ftp://example.com", token_32, not_bare},
      {"https://example.com/app", token_32, not_bare},
      {"https://example.com/?", token_32, not_bare},
      {"https://example.com#", token_32, not_bare},
      {"https://user@example.com", token_32, not_bare},
      {"https://EXAMPLE.com:443/", token_32, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.origin, c.token), c.report)
        << c.origin.value_or("(unset)") << " / " << c.token.value_or("(unset)");
  }
}

TEST(AccessPolicyTest, OriginIsStoredNormalisedAndDecidesSecureCookies) {
  auto https = AccessPolicy::from_settings("https://EXAMPLE.com:443/", api_token);
  ASSERT_TRUE(https);
  EXPECT_EQ(https->public_origin()->href(), "https://example.com/");
  EXPECT_TRUE(https->secure_cookies());
  EXPECT_FALSE(AccessPolicy::from_settings("http://example.com", api_token)->secure_cookies());
  EXPECT_FALSE(AccessPolicy::from_settings(std::nullopt, api_token)->secure_cookies());
}

TEST(AccessPolicyTest, FromEnvReadsBothVariablesAsUnicode) {
  ::unsetenv("WEM_PUBLIC_ORIGIN");
  ::setenv("WEM_API_TOKEN", "\xFF", 1);
  auto refused = AccessPolicy::from_env();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "WEM_API_TOKEN must be valid Unicode");
  ::setenv("WEM_API_TOKEN", api_token.c_str(), 1);
  ::setenv("WEM_PUBLIC_ORIGIN", "https://wem.example", 1);
  auto policy = AccessPolicy::from_env();
  ::unsetenv("WEM_API_TOKEN");
  ::unsetenv("WEM_PUBLIC_ORIGIN");
  ASSERT_TRUE(policy);
  EXPECT_TRUE(policy->token_mode());
  EXPECT_TRUE(policy->secure_cookies());
  EXPECT_FALSE(AccessPolicy::from_env()->token_mode());
}

TEST(AccessPolicyTest, OnlyTokenModeListensBeyondLoopback) {
  const std::string refusal =
      "non-loopback listeners require WEM_API_TOKEN; configure a protected environment file";
  const AccessPolicy loopback;
  const AccessPolicy token = tests::token_policy();
  for (const char* listen : {"127.0.0.2:0", "[::1]:9110"}) {
    EXPECT_TRUE(loopback.validate_listener(*SocketAddress::parse(listen))) << listen;
  }
  for (const char* listen : {"0.0.0.0:9110", "[::ffff:127.0.0.1]:9110", "[::]:0"}) {
    auto refused = loopback.validate_listener(*SocketAddress::parse(listen));
    ASSERT_FALSE(refused) << listen;
    EXPECT_EQ(refused.error().message, refusal);
    EXPECT_TRUE(token.validate_listener(*SocketAddress::parse(listen))) << listen;
  }
}

// The labels are fixed for every build: changing one would log everybody
// out. These digests pin them (computed with Python's hmac module).
TEST(AccessPolicyTest, KeyedDigestsArePinned) {
  const AccessPolicy policy = tests::token_policy();
  EXPECT_EQ(hex(*policy.keyed_digest(session_key_label, "")),
            "9e674e5e0afd136575bd6a399cec8124ec42062197798bbddf9f2b08f09836b1");
  std::string value;
  for (int i = 0; i < 4; ++i) value += "0123456789abcdef";
  const std::string cookie = "wem_session=" + value;
  EXPECT_EQ(hex(*policy.cookie_digest(request("GET", "/", {{"cookie", cookie}}))),
            "12040aeb3e81ae5910bac3cb0cf1215c74392d2a7ca602db13abb5b24ee95823");
  EXPECT_FALSE(AccessPolicy().keyed_digest(session_key_label, ""));
}

TEST(AccessPolicyTest, AuthorizationHeaders) {
  const std::string basic = "cW96OnNlY3JldDp0b2tlbi0wMTIzNDU2Nzg5YWJjZGVmZ2hpag==";  // qoz:token
  const struct {
    Headers headers;
    bool authorized;
  } cases[] = {
      {{{"authorization", "Bearer " + api_token}}, true},
      {{{"authorization", "bearer " + api_token}}, true},
      {{{"authorization", "BEARER    " + api_token + " "}}, true},
      {{{"authorization", "Bearer\t" + api_token}}, false},
      {{{"authorization", "Bearer" + api_token}}, false},
      {{{"authorization", "Bearer " + api_token + "x"}}, false},
      {{{"authorization", "Bearer " + api_token.substr(1)}}, false},
      {{{"authorization", "Token " + api_token}}, false},
      {{}, false},
      // The first header counts.
      {{{"authorization", "Bearer wrong"}, {"authorization", "Bearer " + api_token}}, false},
      {{{"authorization", "Basic " + basic}}, true},
      {{{"authorization", "basic  " + basic}}, true},
      // From a browser, Basic could be a prompt's answer any site triggers.
      {{{"authorization", "Basic " + basic}, {"sec-fetch-mode", "cors"}}, false},
      // "QOZ:token", "qoz :token", "qoz:token" with its padding left out.
      {{{"authorization", "Basic UU9aOnNlY3JldDp0b2tlbi0wMTIzNDU2Nzg5YWJjZGVmZ2hpag=="}}, false},
      {{{"authorization", "Basic cW96IDpzZWNyZXQ6dG9rZW4tMDEyMzQ1Njc4OWFiY2RlZmdoaWo="}}, false},
      {{{"authorization", "Basic cW96OnNlY3JldDp0b2tlbi0wMTIzNDU2Nzg5YWJjZGVmZ2hpag"}}, false},
      // "qoz:secret", cut at the token's own ":".
      {{{"authorization", "Basic cW96OnNlY3JldA=="}}, false},
  };
  const AccessPolicy policy = tests::token_policy();
  for (const auto& c : cases) {
    const std::string shown = c.headers.empty() ? "(none)" : c.headers[0].second;
    EXPECT_EQ(policy.authorized(request("GET", "/", c.headers)), c.authorized) << shown;
    EXPECT_TRUE(AccessPolicy().authorized(request("GET", "/", c.headers))) << shown;
  }
  // Longer than 2048 bytes is refused whatever it holds.
  const std::string padded = "Bearer " + api_token + std::string(2048, ' ');
  EXPECT_FALSE(policy.authorized(request("GET", "/", {{"authorization", padded}})));
  EXPECT_TRUE(policy.authorized(request("GET", "/", {{"authorization", padded.substr(0, 2048)}})));
}

TEST(AccessPolicyTest, TheOneSessionCookie) {
  const std::string value(64, 'c');
  const std::string cookie = "wem_session=" + value;
  const struct {
    Headers headers;
    bool found;
  } cases[] = {
      {{{"cookie", "theme=dark; " + cookie}}, true},
      {{{"cookie", "  " + cookie + "  ;other"}}, true},
      {{{"cookie", "wem_session=" + std::string(64, 'C')}}, false},
      {{{"cookie", "wem_session=" + std::string(63, 'c')}}, false},
      {{{"cookie", "wem_session=" + std::string(65, 'c')}}, false},
      {{{"cookie", "wem_session =" + value}}, false},
      {{{"cookie", "WEM_SESSION=" + value}}, false},
      {{{"cookie", cookie + "; " + cookie}}, false},
      {{{"cookie", cookie}, {"cookie", "wem_session=" + std::string(64, 'd')}}, false},
      // Another application's unreadable cookie on the same host leaves ours
      // readable, in another header or beside it in the same one.
      {{{"cookie", "other=caf\xC3\xA9"}, {"cookie", cookie}}, true},
      {{{"cookie", "other=caf\xC3\xA9; " + cookie}}, true},
      {{{"cookie", "other=\x01; " + cookie}}, true},
  };
  const AccessPolicy policy = tests::token_policy();
  const auto expected = policy.keyed_digest(cookie_label, value);
  for (const auto& c : cases) {
    const auto digest = policy.cookie_digest(request("GET", "/", c.headers));
    EXPECT_EQ(digest, c.found ? expected : std::nullopt) << c.headers[0].second;
    EXPECT_FALSE(AccessPolicy().cookie_digest(request("GET", "/", c.headers)));
  }
}

TEST(AccessPolicyTest, SameAndRequiredOrigin) {
  const Url own = *parse_url("http://127.0.0.1:9110");
  const struct {
    Headers headers;
    bool same;
    bool required;
  } cases[] = {
      {{}, true, false},
      {{{"sec-fetch-site", "none"}}, true, false},
      {{{"origin", "http://127.0.0.1:9110"}}, true, true},
      {{{"origin", "http://127.0.0.1:9110"}, {"sec-fetch-site", "same-origin"}}, true, true},
      {{{"origin", "http://127.0.0.1:9110"}, {"sec-fetch-site", "same-site"}}, false, false},
      {{{"origin", "http://127.0.0.1:9110"}, {"sec-fetch-site", "cross-site"}}, false, false},
      // The request's own origin is always http.
      {{{"origin", "https://127.0.0.1:9110"}}, false, false},
      {{{"origin", "http://127.0.0.1:9111"}}, false, false},
      {{{"origin", "null"}}, false, false},
      {{{"origin", "http://127.0.0.1:9110/app"}}, true, false},
      {{{"origin", "http://127.0.0.1:9110"}, {"origin", "http://127.0.0.1:9110"}}, true, false},
      {{{"referer", "http://127.0.0.1:9110/wem/runs?id=1"}}, true, false},
      {{{"referer", "http://evil.example/"}}, false, false},
      {{{"origin", "http://127.0.0.1:9110"}, {"referer", "http://evil.example/"}}, false, false},
  };
  const AccessPolicy policy = tests::token_policy();
  for (const auto& c : cases) {
    const auto r = request("POST", "/", c.headers);
    const std::string shown = c.headers.empty() ? "(none)" : c.headers.back().second;
    EXPECT_EQ(policy.same_origin(r, own), c.same) << shown;
    EXPECT_EQ(policy.required_origin(r, own), c.required) << shown;
  }
  // A public origin replaces the request's own.
  const AccessPolicy proxied = tests::token_policy("https://wem.example");
  EXPECT_TRUE(
      proxied.required_origin(request("POST", "/", {{"origin", "https://wem.example"}}), own));
  EXPECT_FALSE(
      proxied.same_origin(request("POST", "/", {{"origin", "http://127.0.0.1:9110"}}), own));
}

}  // namespace
}  // namespace wem::server
