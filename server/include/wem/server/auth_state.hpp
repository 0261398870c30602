// What the request guard and the login endpoints share: the access policy,
// the engine, the login throttle and the session-key digest; and the fixed
// answers of the authentication code.
//
// The login throttle counts login attempts per client address (the TCP
// peer's IP address without its port; every request without one shares one
// key) in fixed windows: a window starts at the first attempt after the last
// one ran out and admits `login_attempts_per_window` attempts within
// `login_window`; further attempts are refused until it ends, with the
// seconds left as the retry delay, and are not counted. At most
// `max_throttled_clients` addresses are tracked: beyond, a new address is
// refused for a whole window until a sweep (at most once per window, inside
// `attempt`) drops the windows that ran out. Forwarding headers are never
// read: a client cannot choose the address it is counted under.
//
// Thread-safety: `AuthState` is copied into every place that needs it; the
// copies share the engine and the one throttle, whose mutex is held for one
// `attempt` and never across a wait. A `CookieSession` lives for one request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <unordered_map>

#include "wem/engine/engine.hpp"
#include "wem/server/access_policy.hpp"
#include "wem/server/decode.hpp"

namespace wem::server {

inline constexpr std::chrono::seconds login_window{60};
inline constexpr std::uint32_t login_attempts_per_window = 10;
inline constexpr std::size_t max_throttled_clients = 4096;

inline constexpr int status_unauthorized = 401;
inline constexpr int status_forbidden = 403;
inline constexpr int status_too_many_requests = 429;
inline constexpr int status_unavailable = 503;

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // How one attempt was judged: allowed, or refused with the whole seconds
  // to wait (1 to 60).
  struct Verdict {
    bool allowed = true;
    std::chrono::seconds retry_after{0};
  };

  // Records one attempt of `client` at `now` (see the file comment).
  Verdict attempt(std::string_view client, Clock::time_point now);

 private:
  struct Window {
    Clock::time_point started;
    std::uint32_t attempts = 0;
  };
  void sweep_locked(Clock::time_point now);

  std::mutex mutex_;
  std::unordered_map<std::string, Window> windows_;  // guarded by mutex_
  std::optional<Clock::time_point> next_sweep_;      // guarded by mutex_
};

struct AuthState {
  AccessPolicy policy;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<LoginThrottle> throttle;
  // The keyed digest of the session-key label: present exactly in token mode.
  std::optional<AuthDigest> session_key;

  // In token mode binds the engine's session store to the token's session
  // key (a new token revokes every stored session), on the calling thread;
  // its failure is returned as the engine error's text and causes. Loopback
  // mode leaves the store alone and cannot fail.
  static tl::expected<AuthState, DaemonError> create(AccessPolicy policy,
                                                     std::shared_ptr<Engine> engine);

  // One login attempt of `client` now.
  LoginThrottle::Verdict attempt(std::string_view client) const;
};

// The login session that one request's `wem_session` cookie names.
struct CookieSession {
  std::shared_ptr<Engine> engine;
  AuthDigest key_digest;  // AuthState::session_key
  AuthDigest digest;      // AccessPolicy::cookie_digest of the request

  // Whether the session is live, asked of the session store on the blocking
  // pool. A blocking task that does not complete is `Runtime` with its text.
  boost::asio::awaitable<EngineResult<bool>> active() const;
};

// 429 {"error":"Too many login attempts. Try again later."} with
// `retry-after` in whole seconds.
Answer throttled(std::chrono::seconds retry_after);
// 503 {"error":"Authentication is temporarily unavailable."}: the session
// store failed; its own text never reaches a client.
Answer auth_unavailable();
// 400 {"error":"Invalid login request."}
Answer invalid_login_request();
// {"error": message} with `status`, written compactly as application/json.
Answer json_error(int status, std::string_view message);

}  // namespace wem::server
