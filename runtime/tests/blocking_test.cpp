#include "wem/runtime/blocking.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include "test_support.hpp"
#include "wem/runtime/task_set.hpp"

namespace wem::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run_on;

TEST(Blocking, ReturnsValueOrDescribesFailure) {
  Runtime rt(testing::with_workers(2));
  rt.start();
  run_on(rt, [&]() -> boost::asio::awaitable<void> {
    auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    auto value = co_await blocking([&] {
      ran_on = std::this_thread::get_id();
      return std::string("done");
    });
    EXPECT_EQ(value, BlockingResult<std::string>("done"));
    EXPECT_NE(ran_on, caller);

    auto thrown = co_await blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    CO_ASSERT_TRUE(!(thrown.has_value()));
    EXPECT_EQ(thrown.error(), "task failed: disk on fire");

    auto unknown = co_await blocking([] { throw 42; });
    CO_ASSERT_TRUE(!(unknown.has_value()));
    EXPECT_EQ(unknown.error(), "task failed with an unknown exception");

    auto no_value = co_await blocking([] {});
    EXPECT_TRUE(no_value.has_value());
  });
}

TEST(Blocking, PoolShutDownReportsTaskThatNeverRan) {
  boost::asio::io_context context;
  auto& pool = boost::asio::make_service<BlockingPool>(context, BlockingPool::Options{});
  pool.shutdown();
  std::atomic<bool> ran{false};
  auto future =
      boost::asio::co_spawn(context, blocking(pool, [&] { ran = true; }), boost::asio::use_future);
  context.run_for(testing::test_limit);
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  auto result = future.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), blocking_abandoned_text);
  EXPECT_FALSE(ran.load());
}

TEST(Blocking, PoolGrowsToItsBoundAndQueuesBeyond) {
  Runtime rt(testing::with_workers(4));
  rt.start();
  constexpr std::size_t task_count = max_blocking_threads + 1;
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t running = 0;
  std::size_t peak = 0;
  std::size_t finished = 0;
  auto work = [&] {
    std::unique_lock lock(mutex);
    ++running;
    peak = std::max(peak, running);
    cv.notify_all();
    // Hold every thread until the pool is full, so the bound is observed;
    // bounded so that a pool that never fills fails instead of hanging.
    cv.wait_for(lock, testing::test_limit, [&] { return peak >= max_blocking_threads; });
    --running;
    ++finished;
  };
  run_on(rt, [&]() -> boost::asio::awaitable<void> {
    TaskSet<> tasks(rt.executor());
    for (std::size_t i = 0; i < task_count; ++i) {
      tasks.spawn([](auto w) -> boost::asio::awaitable<void> {
        auto done = co_await blocking(std::move(w));
        EXPECT_TRUE(done.has_value());
      }(work));
    }
    co_await tasks.wait_all();
  });
  EXPECT_EQ(finished, task_count);
  EXPECT_EQ(peak, max_blocking_threads);
  EXPECT_LE(rt.blocking_pool().thread_count(), max_blocking_threads);
}

#if defined(__linux__)
std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Runtime, NamesItsThreads) {
  RuntimeOptions options = testing::with_workers(1);
  options.worker_thread_name = "wem-engine";
  options.blocking.thread_name = "wem-engine-blocking-pool";  // longer than Linux allows
  Runtime rt(options);
  rt.start();
  EXPECT_EQ(rt.worker_count(), 1u);
  std::string worker;
  BlockingResult<std::string> blocker;
  run_on(rt, [&]() -> boost::asio::awaitable<void> {
    worker = current_thread_name();
    blocker = co_await blocking([] { return current_thread_name(); });
  });
  EXPECT_EQ(worker, "wem-engine");
  EXPECT_EQ(blocker, BlockingResult<std::string>("wem-engine-bloc"));
}
#endif

}  // namespace
}  // namespace wem::runtime
