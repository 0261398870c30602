// The login, logout and session endpoints, with which browsers get and drop
// the `wem_session` cookie.
//
// - POST /api/auth/login reads {"password": token} (nothing else, at most
//   `login_body_limit` bytes, JSON content type; any fault is 400 "Invalid
//   login request."). Without an API token nothing needs a login: 200
//   {"authenticated":true,"authentication_required":false}, no cookie. A wrong
//   password is 401 "Invalid password."; the right one stores a new session
//   (replacing the one whose well-formed cookie the browser sent) and answers
//   200 with the cookie: 64 lowercase hex digits from two random UUIDs, held
//   `auth_session_lifetime_s`.
// - POST /api/auth/logout reads no body: a body sent anyway stays unread and
//   the connection closes after the answer. It revokes the cookie's session
//   and answers 204 with the cookie emptied (Max-Age=0), found or not.
// - GET /api/auth/session answers {"authenticated", "authentication_required"}
//   from the cookie alone: a request the guard admitted by bearer or Basic is
//   not authenticated here without a live cookie.
// Cookies end in "; Secure" exactly when the public origin uses https. Any
// failure of the session store is 503 "Authentication is temporarily
// unavailable." and changes no cookie; its text never reaches the client.
// The guard (access_guard.hpp) has checked the origin and the throttle first.
//
// Threading: the handlers run on the worker threads and hand every store call
// to the blocking pool. A call already handed over completes even when the
// client leaves: an abandoned login leaves a session no browser holds, which
// expires.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>

#include "wem/core/json_record.hpp"
#include "wem/runtime/http_router.hpp"
#include "wem/server/auth_state.hpp"

namespace wem::server::auth {

inline constexpr std::size_t login_body_limit = 4096;
// The logout route reads no body (see the file comment).
inline constexpr std::size_t logout_body_limit = 0;

struct LoginInput {
  std::string password;  // the API token, as the user typed it
};

struct SessionStatus {
  bool authenticated = false;
  bool authentication_required = false;
};

boost::asio::awaitable<Answer> login(const AuthState& auth, const runtime::Request& request);
boost::asio::awaitable<Answer> logout(const AuthState& auth, const runtime::Request& request);
boost::asio::awaitable<Answer> session(const AuthState& auth, const runtime::Request& request);

}  // namespace wem::server::auth

template <>
struct wem::json::RecordInfo<wem::server::auth::LoginInput> : RecordDefaults {
  static constexpr bool deny_unknown = true;
  static constexpr std::string_view name = "LoginInput";
  static constexpr auto fields = std::tuple{field("password", &server::auth::LoginInput::password)};
};

template <>
struct wem::json::RecordInfo<wem::server::auth::SessionStatus> : RecordDefaults {
  static constexpr std::string_view name = "SessionStatus";
  static constexpr auto fields = std::tuple{
      field("authenticated", &server::auth::SessionStatus::authenticated),
      field("authentication_required", &server::auth::SessionStatus::authentication_required)};
};
