/*
 * Keeps the state that authentication shares between requests and builds its common error answers.
 * AuthState::create derives the session key and binds the engine to it before any session can be
 * looked up; CookieSession then asks the engine about one digest under that key. Login attempts
 * are counted per client in fixed time windows, in a mutex-guarded table that copies of an
 * AuthState share through a pointer.
 */
#include "wem/server/auth_state.hpp"

#include <algorithm>

#include "wem/runtime/blocking.hpp"

namespace wem::server {
namespace {

bool ran_out(LoginThrottle::Clock::time_point started, LoginThrottle::Clock::time_point now) {
  return now - started >= login_window;
}

}  // namespace

LoginThrottle::Verdict LoginThrottle::attempt(std::string_view client, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  sweep_locked(now);
  auto found = windows_.find(std::string(client));
  if (found == windows_.end()) {
    // A full table refuses unknown clients for a whole window, which bounds its memory; clients
    // already listed are still counted as usual.
    if (windows_.size() >= max_throttled_clients) return Verdict{false, login_window};
    // The new window starts at 0 attempts because the code below counts this one.
    found = windows_.emplace(std::string(client), Window{now, 0}).first;
  }
  Window& window = found->second;
  // Sweeps run at most once per window, so an expired entry can still be found here. It restarts
  // with 1, the present attempt.
  if (ran_out(window.started, now)) {
    window = Window{now, 1};
    return {};
  }
  // A refused attempt changes nothing: it neither raises the count nor extends the window.
  if (window.attempts < login_attempts_per_window) {
    ++window.attempts;
    return {};
  }
  // The whole seconds left, rounded down, plus one: never 0, at most a window.
  // A start in the future (the clock stood still) counts as no age.
  const auto age = std::max(now - window.started, Clock::duration::zero());
  // With 12.4 seconds left the client is told 13, with 0.3 left it is told 1. At age zero the
  // added second would exceed the window, and the min takes it off again.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(login_window - age);
  return Verdict{false, std::min(left + std::chrono::seconds(1), login_window)};
}

// The caller must hold mutex_. The first call finds next_sweep_ empty and sweeps; later ones
// return early until a window has passed, so that not every attempt walks the whole table.
void LoginThrottle::sweep_locked(Clock::time_point now) {
  if (next_sweep_ && now < *next_sweep_) return;
  std::erase_if(windows_, [now](const auto& entry) { return ran_out(entry.second.started, now); });
  next_sweep_ = now + login_window;
}

tl::expected<AuthState, DaemonError> AuthState::create(AccessPolicy policy,
                                                       std::shared_ptr<Engine> engine) {
  std::optional<AuthDigest> session_key = policy.keyed_digest(session_key_label, "");
  // A missing key is accepted only outside token mode; login relies on this when it dereferences
  // session_key.
  if (policy.token_mode() && !session_key)
    return tl::make_unexpected(
        DaemonError{"the session key could not be derived from WEM_API_TOKEN", {}});
  if (session_key) {
    if (auto bound = engine->configure_auth_sessions(*session_key); !bound)
      return tl::make_unexpected(to_daemon_error(bound.error()));
  }
  return AuthState{std::move(policy), std::move(engine), std::make_shared<LoginThrottle>(),
                   session_key};
}

LoginThrottle::Verdict AuthState::attempt(std::string_view client) const {
  return throttle->attempt(client, LoginThrottle::Clock::now());
}

boost::asio::awaitable<EngineResult<bool>> CookieSession::active() const {
  // Named first: GCC 12 destroys a closure written inside the co_await
  // expression twice, which would drop the engine's count twice.
  auto check = [engine = engine, key = key_digest, session = digest] {
    return engine->auth_session_active(key, session);
  };
  auto delivered = co_await runtime::blocking(std::move(check));
  // A task that failed to run is turned into an EngineError, so callers handle one error type
  // whether the pool or the engine failed.
  if (!delivered) co_return tl::make_unexpected(EngineError::runtime(std::move(delivered.error())));
  co_return std::move(*delivered);
}

Answer json_error(int status, std::string_view message) {
  return json_answer(status,
                     json::Value(json::Object::from_members({{"error", json::Value(message)}})));
}

Answer throttled(std::chrono::seconds retry_after) {
  Answer answer = json_error(status_too_many_requests, "Too many login attempts. Try again later.");
  answer.headers.emplace_back("retry-after", std::to_string(retry_after.count()));
  return answer;
}

Answer auth_unavailable() {
  return json_error(status_unavailable, "Authentication is temporarily unavailable.");
}

Answer invalid_login_request() { return json_error(status_bad_request, "Invalid login request."); }

}  // namespace wem::server
