#include "auth_sessions.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "wem/core/clock.hpp"

namespace {
using namespace wem;

AuthDigest digest_of(std::uint8_t fill) {
  AuthDigest d;
  d.fill(fill);
  return d;
}

const AuthDigest key_a = digest_of(0xA1);
const AuthDigest key_b = digest_of(0xB2);

std::int64_t current_second() { return now_ns() / 1'000'000'000; }

// A repository on a fresh metadata.db, and a second connection to arrange
// rows the store itself never writes (expired sessions, thousands of them).
class AuthSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("wem-auth-sessions-" + std::to_string(::getpid()) + "-" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto repo = Repository::open(dir_ / "metadata.db");
    ASSERT_TRUE(repo) << repo.error().to_string();
    repo_ = std::move(*repo);
    auto raw = sqlite::Connection::open((dir_ / "metadata.db").string());
    ASSERT_TRUE(raw) << raw.error().to_string();
    raw_ = std::move(*raw);
  }
  void TearDown() override {
    raw_.reset();
    repo_.reset();
    std::filesystem::remove_all(dir_);
  }

  // `count` sessions of digests of their own, expiring at `expires_at`.
  void store_sessions(int count, std::int64_t expires_at) {
    ASSERT_TRUE(raw_->exec("BEGIN"));
    auto insert = raw_->prepare("INSERT INTO auth_sessions(digest,expires_at) VALUES(?1,?2)");
    ASSERT_TRUE(insert);
    for (int i = 0; i < count; ++i) {
      AuthDigest d{};
      d[0] = 0xEE;
      d[1] = static_cast<std::uint8_t>(i >> 8);
      d[2] = static_cast<std::uint8_t>(i);
      ASSERT_TRUE(insert->reset().bind_blob(1, d.data(), d.size()).bind(2, expires_at).run());
    }
    ASSERT_TRUE(raw_->exec("COMMIT"));
  }
  std::int64_t count(const std::string& sql) {
    auto s = raw_->prepare(sql);
    EXPECT_TRUE(s);
    auto n = s->single_int64("no row");
    EXPECT_TRUE(n);
    return n.value_or(-1);
  }
  bool active(const AuthDigest& key, const AuthDigest& digest) {
    auto live = auth_sessions::active(*repo_, key, digest);
    EXPECT_TRUE(live) << live.error().to_string();
    return live.value_or(false);
  }

  std::filesystem::path dir_;
  std::unique_ptr<Repository> repo_;
  std::unique_ptr<sqlite::Connection> raw_;
};

TEST_F(AuthSessionsTest, TheKeyBindsEverySessionAcrossRestarts) {
  ASSERT_TRUE(auth_sessions::configure(*repo_, key_a));
  ASSERT_TRUE(auth_sessions::create(*repo_, key_a, digest_of(1), std::nullopt));
  EXPECT_TRUE(active(key_a, digest_of(1)));
  EXPECT_FALSE(active(key_b, digest_of(1)));  // another key never sees it

  // The same token again (a restart): the session stays.
  ASSERT_TRUE(auth_sessions::configure(*repo_, key_a));
  EXPECT_TRUE(active(key_a, digest_of(1)));

  // A new token: every session is gone and the new key is stored.
  ASSERT_TRUE(auth_sessions::configure(*repo_, key_b));
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_sessions"), 0);
  EXPECT_FALSE(active(key_b, digest_of(1)));
  // Logins made under the old key, by a daemon that has not restarted, are refused.
  auto stale = auth_sessions::create(*repo_, key_a, digest_of(2), std::nullopt);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is<EngineError::AuthSessionUnavailable>());
  EXPECT_EQ(stale.error().to_string(), "authentication sessions are temporarily unavailable");
}

TEST_F(AuthSessionsTest, ExpiryRevocationAndReplacement) {
  ASSERT_TRUE(auth_sessions::configure(*repo_, key_a));
  // Expiring this very second: no longer live, and removed by the next login.
  store_sessions(1, current_second());
  const AuthDigest expired = [] {
    AuthDigest d{};
    d[0] = 0xEE;
    return d;
  }();
  EXPECT_FALSE(active(key_a, expired));
  ASSERT_TRUE(auth_sessions::create(*repo_, key_a, digest_of(1), std::nullopt));
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_sessions"), 1);
  EXPECT_EQ(count("SELECT expires_at - strftime('%s','now') FROM auth_sessions") / 10,
            auth_session_lifetime_s / 10);

  // A second login of the same browser replaces its session.
  ASSERT_TRUE(auth_sessions::create(*repo_, key_a, digest_of(2), digest_of(1)));
  EXPECT_FALSE(active(key_a, digest_of(1)));
  EXPECT_TRUE(active(key_a, digest_of(2)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_sessions"), 1);

  ASSERT_TRUE(auth_sessions::revoke(*repo_, digest_of(2)));
  EXPECT_FALSE(active(key_a, digest_of(2)));
  EXPECT_TRUE(auth_sessions::revoke(*repo_, digest_of(9)));  // unknown: no error

  // The same digest twice is a storage error, and changes nothing.
  ASSERT_TRUE(auth_sessions::create(*repo_, key_a, digest_of(3), std::nullopt));
  auto twice = auth_sessions::create(*repo_, key_a, digest_of(3), std::nullopt);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is<EngineError::Sqlite>()) << twice.error().to_string();
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_sessions"), 1);
}

TEST_F(AuthSessionsTest, TheLimitCountsOnlyUnexpiredSessionsAndRefusesWhole) {
  ASSERT_TRUE(auth_sessions::configure(*repo_, key_a));
  const std::int64_t later = current_second() + 3600;
  store_sessions(static_cast<int>(max_auth_sessions) - 1, later);
  // One expired session among the limit does not count.
  ASSERT_TRUE(raw_->exec("INSERT INTO auth_sessions VALUES(x'" + std::string(62, '0') + "01', 0)"));
  ASSERT_TRUE(auth_sessions::create(*repo_, key_a, digest_of(1), std::nullopt));
  ASSERT_EQ(count("SELECT COUNT(*) FROM auth_sessions"), max_auth_sessions);

  // At the limit a new login is refused and the table is left as it was...
  ASSERT_TRUE(raw_->exec("INSERT INTO auth_sessions VALUES(x'" + std::string(62, '0') + "02', 0)"));
  auto refused = auth_sessions::create(*repo_, key_a, digest_of(2), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<EngineError::AuthSessionUnavailable>());
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_sessions"), max_auth_sessions + 1);
  // ...while a browser replacing its own session still logs in.
  ASSERT_TRUE(auth_sessions::create(*repo_, key_a, digest_of(2), digest_of(1)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_sessions"), max_auth_sessions);
}

}  // namespace
