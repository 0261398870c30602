/*
 * Answers the login, logout and session-status requests. Login checks the password, stores the
 * digest of a fresh random token through the engine and gives the token itself to the client as a
 * cookie; logout and session work from the digest of the cookie a request brings. The engine is
 * thus handed digests, not the token. Its calls run on the blocking pool, and a failed one becomes
 * the "temporarily unavailable" answer.
 */
#include "wem/server/auth_endpoints.hpp"

#include <optional>
#include <utility>

#include "wem/core/ids.hpp"
#include "wem/runtime/blocking.hpp"
#include "wem/server/request_headers.hpp"

namespace wem::server::auth {
namespace {

namespace asio = boost::asio;

constexpr int status_no_content = 204;

// new_session_token joins two ids, so its length must match what the cookie is declared to hold;
// changing either constant alone stops the build.
static_assert(2 * id_hex_digits == session_cookie_hex_digits,
              "a session token is the digits of two UUIDs");

Answer status_answer(bool authenticated, bool required) {
  return Answer{status_ok,
                {{"content-type", std::string(json_content_type)}},
                json::to_json(SessionStatus{authenticated, required})};
}

// The body as a `LoginInput`, or none for any fault of its type, size,
// framing or JSON.
std::optional<LoginInput> read_login(const runtime::Request& request) {
  const auto type = request.header("content-type");
  if (!type || !is_json_content_type(*type) || request.body.status != BodyRead::Status::complete)
    return std::nullopt;
  auto input = json::from_json<LoginInput>(request.body.body);
  if (!input) return std::nullopt;
  return std::move(*input);
}

// A fresh cookie value; none when the system has no random bytes to give.
std::optional<std::string> new_session_token() {
  auto first = try_uuid_hex();
  auto second = try_uuid_hex();
  if (!first || !second) return std::nullopt;
  return *first + *second;
}

// Runs `call` (an engine call returning EngineResult<void>) on the blocking
// pool; false when it or its task failed.
template <class Call>
asio::awaitable<bool> store(Call call) {
  // Two results are nested: the outer tells whether the task ran, the inner what the engine call
  // returned. The inner one exists only if the outer succeeded, hence the order of the test.
  auto delivered = co_await runtime::blocking(std::move(call));
  co_return delivered&&* delivered;
}

}  // namespace

asio::awaitable<Answer> login(const AuthState& auth, const runtime::Request& request) {
  const std::optional<LoginInput> input = read_login(request);
  // The body is judged before the mode, so a malformed login is refused even where no password is
  // required.
  if (!input) co_return invalid_login_request();
  if (!auth.policy.token_mode()) co_return status_answer(true, false);
  if (!auth.policy.password_matches(input->password))
    co_return json_error(status_unauthorized, "Invalid password.");
  const std::optional<std::string> token = new_session_token();
  // A missing token leaves the digest empty too, so the one test below covers both failures and
  // *token holds a value from there on.
  const std::optional<AuthDigest> digest =
      token ? auth.policy.keyed_digest(cookie_label, *token) : std::nullopt;
  if (!digest) co_return auth_unavailable();
  // session_key holds a value here: AuthState::create refuses token mode without one. The closure
  // is named before the co_await for the reason given in CookieSession::active.
  auto create = [engine = auth.engine, key = *auth.session_key, digest = *digest,
                 replaced = auth.policy.cookie_digest(request)] {
    return engine->create_auth_session(key, digest, replaced);
  };
  const bool stored = co_await store(std::move(create));
  if (!stored) co_return auth_unavailable();
  // The cookie is written only once the session is stored, so no client receives a token that the
  // engine failed to record.
  Answer answer = status_answer(true, true);
  answer.headers.emplace_back("set-cookie",
                              set_cookie(session_cookie_name, *token, auth_session_lifetime_s,
                                         auth.policy.secure_cookies()));
  co_return answer;
}

asio::awaitable<Answer> logout(const AuthState& auth, const runtime::Request& request) {
  const std::optional<AuthDigest> digest = auth.policy.cookie_digest(request);
  // A request without a usable cookie skips the engine and still gets the 204, so logging out
  // twice succeeds. If revoking fails, the error answer leaves the client's cookie in place and
  // logout can be tried again.
  if (digest) {
    auto revoke = [engine = auth.engine, digest = *digest] {
      return engine->revoke_auth_session(digest);
    };
    const bool revoked = co_await store(std::move(revoke));
    if (!revoked) co_return auth_unavailable();
  }
  co_return Answer{
      status_no_content,
      {{"set-cookie", set_cookie(session_cookie_name, "", 0, auth.policy.secure_cookies())}},
      {}};
}

asio::awaitable<Answer> session(const AuthState& auth, const runtime::Request& request) {
  if (!auth.policy.token_mode()) co_return status_answer(true, false);
  const std::optional<AuthDigest> digest = auth.policy.cookie_digest(request);
  bool authenticated = false;
  // No cookie is a normal answer here, "not authenticated but required"; only a failing engine
  // gives an error.
  if (digest) {
    const CookieSession cookie{auth.engine, *auth.session_key, *digest};
    EngineResult<bool> live = co_await cookie.active();
    if (!live) co_return auth_unavailable();
    authenticated = *live;
  }
  co_return status_answer(authenticated, true);
}

}  // namespace wem::server::auth
