// The access settings of wemd, read once from the environment at start-up,
// and every credential and origin question the request guard and the login
// endpoints ask of them.
//
// Two modes, decided by WEM_API_TOKEN:
// - loopback mode (no token): only loopback listeners; every request counts
//   as authorized, but the guard admits only loopback Host names; there is no
//   cookie digest and no session key;
// - token mode: any listener; a request is authorized by a bearer token, by
//   HTTP Basic with the user "qoz" and the token as password (clients that
//   are not browsers only), or by a login session cookie.
//
// Secrets: the token is compared only through its SHA-256 digest, in
// constant time (OpenSSL's CRYPTO_memcmp), and used as the HMAC-SHA-256 key
// of the keyed digests that stand for session cookies and the session key.
//
// Contracts:
// - Immutable once built; shared read-only by every request, no locking.
// - Start-up failures are `DaemonError` values carrying the fixed texts that
//   `main` prints; request-time operations never fail: malformed or missing
//   input is false or absent.
// - Header values are read only when they are visible text
//   (request_headers.hpp).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "wem/core/url.hpp"
#include "wem/engine/engine.hpp"
#include "wem/runtime/http_router.hpp"
#include "wem/server/options.hpp"

namespace wem::server {

inline constexpr std::size_t min_token_bytes = 32;
inline constexpr std::size_t max_token_bytes = 256;
// The longest Authorization value looked at; a longer one authorizes nothing.
inline constexpr std::size_t max_authorization_bytes = 2048;
inline constexpr std::string_view session_cookie_name = "wem_session";
// A session cookie's value: this many lowercase hex digits.
inline constexpr std::size_t session_cookie_hex_digits = 64;
// The user name that HTTP Basic must carry with the token as its password.
inline constexpr std::string_view basic_user_name = "qoz";

// Domain separation of the two keyed digests; a change of either invalidates
// every stored login session.
inline constexpr std::string_view cookie_label{"wem-session-cookie-v1\0", 22};
inline constexpr std::string_view session_key_label{"wem-session-key-v1\0", 19};

inline constexpr std::string_view token_variable = "WEM_API_TOKEN";
inline constexpr std::string_view origin_variable = "WEM_PUBLIC_ORIGIN";

// A session cookie's value as the browser sends it: 64 lowercase hex digits.
bool is_session_cookie_value(std::string_view value);

// Parses `text` as a public origin: an absolute http or https URL with a
// host and nothing but an optional port (path "/" at most, no user, query or
// fragment). Its texts name WEM_PUBLIC_ORIGIN: they are start-up errors; the
// Origin header check discards them.
tl::expected<Url, DaemonError> parse_origin(std::string_view text);

class AccessPolicy {
 public:
  // Loopback mode.
  AccessPolicy() = default;

  // Reads WEM_PUBLIC_ORIGIN, then WEM_API_TOKEN, and builds the policy with
  // `from_settings`; a variable that is not UTF-8 fails with its name and
  // " must be valid Unicode".
  static tl::expected<AccessPolicy, DaemonError> from_env();
  // Unset variables are nullopt (set but empty is the empty text): a token
  // gives `authenticated`; an origin without a token fails with
  // "WEM_PUBLIC_ORIGIN requires WEM_API_TOKEN"; neither is loopback mode.
  static tl::expected<AccessPolicy, DaemonError> from_settings(
      std::optional<std::string_view> public_origin, std::optional<std::string_view> token);
  // Token mode: `token` must be 32 to 256 bytes of 0x21..0x7E, and
  // `public_origin` (when given) pass `parse_origin`.
  static tl::expected<AccessPolicy, DaemonError> authenticated(
      std::string_view token, std::optional<std::string_view> public_origin);

  bool token_mode() const { return token_ != nullptr; }
  const std::optional<Url>& public_origin() const { return public_origin_; }
  // Whether cookies set by the daemon carry "; Secure": the public origin's
  // scheme is https.
  bool secure_cookies() const;

  // Any listener in token mode; in loopback mode only 127.0.0.0/8 and ::1.
  tl::expected<void, DaemonError> validate_listener(const SocketAddress& listen) const;

  // HMAC-SHA-256 keyed with the token over `label` and then `data`; absent
  // in loopback mode (and should OpenSSL fail).
  std::optional<AuthDigest> keyed_digest(std::string_view label, std::string_view data) const;
  // The keyed digest of the request's one well-formed `wem_session` cookie
  // (`single_cookie`); absent without one, and always in loopback mode.
  std::optional<AuthDigest> cookie_digest(const runtime::Request& request) const;
  // SHA-256 of `candidate` equals the token's, compared in constant time;
  // false in loopback mode.
  bool password_matches(std::string_view candidate) const;
  // Loopback mode, or the first Authorization header (visible text, at most
  // 2048 bytes) holds the token as "Bearer" or as "Basic" (canonical base64
  // of "qoz:" and the token, refused from browsers: any "sec-fetch-" header).
  bool authorized(const runtime::Request& request) const;
  // Sec-Fetch-Site, when present, is "none" or "same-origin", and Origin and
  // Referer, each when present, name the public origin when one is set, else
  // `own_origin` (the request's Host as an http origin).
  bool same_origin(const runtime::Request& request, const Url& own_origin) const;
  // Exactly one Origin header, a bare origin by `parse_origin`, and
  // `same_origin`.
  bool required_origin(const runtime::Request& request, const Url& own_origin) const;

 private:
  std::optional<Url> public_origin_;
  std::shared_ptr<const std::string> token_;  // null in loopback mode
  AuthDigest token_digest_{};                 // SHA-256 of the token in token mode
};

}  // namespace wem::server
