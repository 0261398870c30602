#include "wem/runtime/blocking.hpp"

#include <pthread.h>

#include <atomic>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// Under a light steady load the most recently idle thread takes each task,
// so the threads a burst left behind reach their keep-alive and exit.
TEST(Blocking, PoolShrinksUnderALightSteadyLoad) {
  RuntimeOptions options = testing::with_workers(2);
  options.blocking.keep_alive = 200ms;
  Runtime rt(options);
  rt.start();
  static constexpr std::size_t burst = 16;
  run_on(rt, [&]() -> boost::asio::awaitable<void> {
    std::atomic<std::size_t> started{0};
    TaskSet<> tasks(rt.executor());
    for (std::size_t i = 0; i < burst; ++i) {
      tasks.spawn([](std::atomic<std::size_t>& count) -> boost::asio::awaitable<void> {
        auto held = co_await blocking([&count] {
          ++count;
          while (count < burst) std::this_thread::sleep_for(1ms);
        });
        EXPECT_TRUE(held.has_value());
      }(started));
    }
    co_await tasks.wait_all();
    EXPECT_EQ(rt.blocking_pool().thread_count(), burst);
    // One task every 20 ms for twice the keep-alive.
    for (int i = 0; i < 20; ++i) {
      auto done = co_await blocking([] {});
      EXPECT_TRUE(done.has_value());
      co_await testing::sleep_for(20ms);
    }
    EXPECT_LE(rt.blocking_pool().thread_count(), 2u);
  });
}

// Every worker runs a context of its own, and each must find the one pool:
// tasks from all of them run on it at once, and each awaiter resumes on its
// own worker.
TEST(Blocking, EveryWorkerFindsTheOnePoolAndResumesOnItself) {
  constexpr std::size_t worker_count = 4;
  Runtime rt(testing::with_workers(worker_count));
  rt.start();
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t started = 0;
  auto hold_until_all_started = [&] {
    std::unique_lock lock(mutex);
    ++started;
    cv.notify_all();
    return cv.wait_for(lock, testing::test_limit, [&] { return started == worker_count; });
  };
  std::set<std::thread::id> homes;
  run_on(rt, [&]() -> boost::asio::awaitable<void> {
    TaskSet<std::thread::id> tasks(rt.executor());
    for (std::size_t i = 0; i < worker_count; ++i) {
      tasks.spawn([](auto hold) -> boost::asio::awaitable<std::thread::id> {
        const auto home = std::this_thread::get_id();
        auto all_started = co_await blocking(std::move(hold));
        EXPECT_EQ(all_started, BlockingResult<bool>(true));
        EXPECT_EQ(std::this_thread::get_id(), home);
        co_return home;
      }(hold_until_all_started));
    }
    while (auto outcome = co_await tasks.next()) {
      CO_ASSERT_TRUE(outcome->has_value());
      homes.insert(**outcome);
    }
  });
  EXPECT_EQ(homes.size(), worker_count);
  EXPECT_EQ(rt.blocking_pool().thread_count(), worker_count);
}

// What is submitted while a batch runs forms the next batch, up to its
// bound; each item gets its own result, in order.
TEST(BlockingBatcher, GroupsWhatArrivesWhileABatchRuns) {
  Runtime rt(testing::with_workers(2));
  rt.start();
  std::mutex mutex;
  std::condition_variable cv;
  bool release_first = false;
  std::vector<std::vector<int>> batches;
  BlockingBatcher<int, int> batcher(3, [&](std::span<int> items, std::span<int> results) {
    std::unique_lock lock(mutex);
    batches.emplace_back(items.begin(), items.end());
    // The first batch waits until everything else has been submitted.
    if (batches.size() == 1) cv.wait_for(lock, testing::test_limit, [&] { return release_first; });
    for (std::size_t i = 0; i < items.size(); ++i) results[i] = items[i] * 10;
  });
  run_on(rt, [&]() -> boost::asio::awaitable<void> {
    TaskSet<> tasks(rt.executor());
    auto submit = [&batcher](int item) -> boost::asio::awaitable<void> {
      auto result = co_await batcher.submit(item);
      EXPECT_EQ(result, BlockingResult<int>(item * 10));
    };
    tasks.spawn(submit(0));
    bool first_running = co_await testing::eventually([&] {
      std::lock_guard lock(mutex);
      return batches.size() == 1;
    });
    CO_ASSERT_TRUE(first_running);
    // Each submission is queued before the next is made, so the order is known.
    for (std::size_t i = 1; i <= 5; ++i) {
      tasks.spawn(submit(static_cast<int>(i)));
      bool queued = co_await testing::eventually([&] { return batcher.queued() == i; });
      CO_ASSERT_TRUE(queued);
    }
    {
      std::lock_guard lock(mutex);
      release_first = true;
      cv.notify_all();
    }
    co_await tasks.wait_all();
  });
  EXPECT_EQ(batches, (std::vector<std::vector<int>>{{0}, {1, 2, 3}, {4, 5}}));
}

TEST(BlockingBatcher, ReportsABatchThatThrewOrNeverRan) {
  Runtime rt(testing::with_workers(2));
  rt.start();
  BlockingBatcher<std::string, int> batcher(4, [](std::span<std::string> items, std::span<int>) {
    throw std::runtime_error("batch of " + std::to_string(items.size()) + " fell over");
  });
  run_on(rt, [&]() -> boost::asio::awaitable<void> {
    auto thrown = co_await batcher.submit("a");
    EXPECT_EQ(thrown, BlockingResult<int>(tl::unexpect, "task failed: batch of 1 fell over"));
  });

  // A batcher of its own: the first one's batch task may still be winding
  // down on the runtime's pool, and would take the item there.
  BlockingBatcher<std::string, int> unrun(4, [](std::span<std::string>, std::span<int>) {});
  boost::asio::io_context context;
  boost::asio::make_service<BlockingPool>(context, BlockingPool::Options{}).shutdown();
  auto future = boost::asio::co_spawn(context, unrun.submit("b"), boost::asio::use_future);
  context.run_for(testing::test_limit);
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(future.get(), BlockingResult<int>(tl::unexpect, blocking_abandoned_text));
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
