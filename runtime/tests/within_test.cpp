#include "wem/runtime/within.hpp"

#include "test_support.hpp"
#include "wem/runtime/sync.hpp"

namespace wem::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run_on;

// Long enough never to pass in a test that expects the operation first.
constexpr auto never = std::chrono::hours(1);

TEST(Within, TheOperationFirstGivesItsResult) {
  Runtime rt;
  rt.start();
  Semaphore free(1);
  std::optional<bool> got;
  ASSERT_TRUE(run_on(rt, [&]() -> boost::asio::awaitable<void> {
    auto permit = co_await within(free.acquire(), never);
    got = permit && *permit && (*permit)->valid();
  }));
  EXPECT_EQ(got, true);
}

// The timeout first: none, and the operation was cancelled, so it holds
// nothing: the semaphore's line is empty again.
TEST(Within, TheTimeoutFirstCancelsTheOperation) {
  Runtime rt;
  rt.start();
  Semaphore taken(0);
  std::optional<bool> timed_out;
  ASSERT_TRUE(run_on(rt, [&]() -> boost::asio::awaitable<void> {
    auto permit = co_await within(taken.acquire(), 20ms);
    timed_out = !permit.has_value();
  }));
  EXPECT_EQ(timed_out, true);
  EXPECT_EQ(taken.waiter_count(), 0u);
}

}  // namespace
}  // namespace wem::runtime
