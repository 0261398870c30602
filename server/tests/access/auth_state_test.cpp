#include "wem/server/auth_state.hpp"

#include <gtest/gtest.h>

#include "access_support.hpp"

namespace wem::server {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

// The verdict as "allowed" or "refused N" (N: the retry delay in seconds).
std::string judged(LoginThrottle& throttle, std::string_view client, Clock::time_point at) {
  const auto verdict = throttle.attempt(client, at);
  return verdict.allowed ? "allowed" : "refused " + std::to_string(verdict.retry_after.count());
}

TEST(LoginThrottleTest, FixedWindowsPerClient) {
  LoginThrottle throttle;
  const Clock::time_point t0{};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(judged(throttle, "a", t0 + i * 10ms), "allowed") << i;
  // The delay is the whole seconds left, plus one, at most the window.
  const struct {
    Clock::duration age;
    std::string verdict;
  } refusals[] = {{400ms, "refused 60"},
                  {1s, "refused 60"},
                  {1500ms, "refused 59"},
                  {59200ms, "refused 1"},
                  {59999ms, "refused 1"}};
  for (const auto& r : refusals)
    EXPECT_EQ(judged(throttle, "a", t0 + r.age), r.verdict) << r.age.count();
  // Refusals neither count nor move the window; other clients have their own.
  EXPECT_EQ(judged(throttle, "b", t0 + 30s), "allowed");
  EXPECT_EQ(judged(throttle, "", t0 + 30s), "allowed");
  EXPECT_EQ(judged(throttle, "a", t0 + 60s), "allowed");
  for (int i = 1; i < 10; ++i) EXPECT_EQ(judged(throttle, "a", t0 + 61s), "allowed") << i;
  EXPECT_EQ(judged(throttle, "a", t0 + 61s), "refused 60");
}

TEST(LoginThrottleTest, AFullTableRefusesNewClientsUntilASweep) {
  LoginThrottle throttle;
  const Clock::time_point t0{};
  for (std::size_t i = 0; i < max_throttled_clients; ++i)
    ASSERT_EQ(judged(throttle, "client-" + std::to_string(i), t0 + 1s), "allowed");
  EXPECT_EQ(judged(throttle, "newcomer", t0 + 2s), "refused 60");
  EXPECT_EQ(judged(throttle, "client-0", t0 + 2s), "allowed");
  // The first sweep ran at t0 + 1s, the next is due a window later; by then
  // the windows started at t0 + 1s have run out.
  EXPECT_EQ(judged(throttle, "newcomer", t0 + 60s), "refused 60");
  EXPECT_EQ(judged(throttle, "newcomer", t0 + 61s), "allowed");
}

class AuthStateTest : public tests::EngineTest {};

TEST_F(AuthStateTest, OnlyTokenModeHasASessionKey) {
  auto loopback = AuthState::create(AccessPolicy(), engine_);
  ASSERT_TRUE(loopback);
  EXPECT_FALSE(loopback->session_key);
  // The store was left alone: no key is bound, so no session can be made.
  auto unbound = engine_->create_auth_session(AuthDigest{}, AuthDigest{}, std::nullopt);
  ASSERT_FALSE(unbound);
  EXPECT_TRUE(unbound.error().is<EngineError::AuthSessionUnavailable>());

  auto token = AuthState::create(tests::token_policy(), engine_);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->session_key, token->policy.keyed_digest(session_key_label, ""));
  // The store is bound to it: a session made under it counts.
  AuthDigest session{};
  ASSERT_TRUE(engine_->create_auth_session(*token->session_key, session, std::nullopt));
  EXPECT_EQ(engine_->auth_session_active(*token->session_key, session), true);
}

}  // namespace
}  // namespace wem::server
