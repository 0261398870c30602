#include "wem/runtime/run_on_strand.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <future>

#include "test_support.hpp"
#include "wem/runtime/task_set.hpp"

namespace wem::runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

asio::awaitable<int> quick(std::atomic<int>& finished) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);  // finish on the other strand, a little later
  ++finished;
  co_return 7;
}

// Cancelling the awaiting task while the operation finishes on another thread
// must neither crash nor lose the operation's end: thousands of races, under
// ASan in the sanitizer build.
TEST(RunOnStrand, CancellationRacingCompletionIsSafe) {
  Runtime rt(testing::with_workers(4));
  rt.start();
  constexpr int round_count = 2000;
  std::atomic<int> finished{0};
  std::atomic<int> returned{0};
  for (int round = 0; round < round_count; ++round) {
    TaskSet<void> tasks(rt.executor());
    auto other = asio::make_strand(rt.executor());
    auto task = [&finished, &returned, other]() -> asio::awaitable<void> {
      int value = co_await run_on_strand(other, quick(finished));
      if (value == 7) ++returned;
    };
    tasks.spawn(task());
    tasks.cancel_all();
    std::promise<void> drained;
    asio::co_spawn(rt.executor(), tasks.wait_all(),
                   [&](std::exception_ptr, WaitResult) { drained.set_value(); });
    ASSERT_EQ(drained.get_future().wait_for(5s), std::future_status::ready) << round;
  }
  EXPECT_EQ(finished.load(), round_count);  // every operation ran to its end
  EXPECT_LE(returned.load(), round_count);
}

TEST(RunOnStrand, ReturnsTheValueAndRunsOnTheStrand) {
  Runtime rt(testing::with_workers(2));
  rt.start();
  auto other = asio::make_strand(rt.executor());
  EXPECT_TRUE(testing::run_on(rt, [other]() -> asio::awaitable<void> {
    auto check = [other]() -> asio::awaitable<bool> { co_return other.running_in_this_thread(); };
    bool on_strand = co_await run_on_strand(other, check());
    CO_ASSERT_TRUE(on_strand);
  }));
}

}  // namespace
}  // namespace wem::runtime
