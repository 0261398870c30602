#include "wem/runtime/sync.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "wem/runtime/blocking.hpp"
#include "wem/runtime/task_set.hpp"

namespace wem::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::run_on;

// Runs `task_count` tasks that each take the mutex `round_count` times and
// suspend while holding it; returns the worker threads that held it.
std::set<std::thread::id> contend(Runtime& rt, AsyncMutex& mutex, bool& overlapped, long& counter) {
  constexpr int task_count = 8;
  constexpr int round_count = 200;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::set<std::thread::id> threads;
  std::mutex threads_mutex;
  run_on(rt, [&]() -> boost::asio::awaitable<void> {
    TaskSet<> tasks(rt.executor());
    for (int t = 0; t < task_count; ++t) {
      // Coroutine lambdas take what they use as parameters: captures would
      // dangle once the temporary lambda is gone.
      tasks.spawn([](AsyncMutex& mutex, std::atomic<int>& inside, std::atomic<bool>& overlapped,
                     long& counter, std::set<std::thread::id>& threads,
                     std::mutex& threads_mutex) -> boost::asio::awaitable<void> {
        for (int i = 0; i < round_count; ++i) {
          auto guard = co_await mutex.lock();
          if (!guard) co_return;
          if (inside.fetch_add(1) != 0) overlapped = true;
          {
            std::lock_guard lock(threads_mutex);
            threads.insert(std::this_thread::get_id());
          }
          long seen = counter;
          // Suspend while holding the lock so that others really contend.
          co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                     boost::asio::use_awaitable);
          counter = seen + 1;
          inside.fetch_sub(1);
        }
      }(mutex, inside, overlap, counter, threads, threads_mutex));
    }
    co_await tasks.wait_all();
  });
  overlapped = overlap.load();
  EXPECT_EQ(counter, task_count * round_count);
  return threads;
}

TEST(AsyncMutex, ExcludesAcrossWorkerThreads) {
  Runtime rt(testing::with_workers(4));
  rt.start();
  AsyncMutex mutex;
  // The check means something only when several threads took part; on a
  // loaded machine one worker may happen to run every task, so try again.
  constexpr int attempts = 5;
  std::size_t threads_seen = 0;
  for (int attempt = 0; attempt < attempts && threads_seen < 2; ++attempt) {
    bool overlapped = false;
    long counter = 0;  // deliberately unsynchronised: the mutex must protect it
    threads_seen = contend(rt, mutex, overlapped, counter).size();
    EXPECT_FALSE(overlapped);
  }
  EXPECT_GT(threads_seen, 1u);
}

TEST(AsyncMutex, GrantsInArrivalOrder) {
  Runtime rt(testing::with_workers(4));
  rt.start();
  AsyncMutex mutex;
  std::vector<int> order;
  std::mutex order_mutex;
  run_on(rt, [&]() -> boost::asio::awaitable<void> {
    auto held = mutex.try_lock();
    EXPECT_TRUE(held.has_value());
    TaskSet<> tasks(rt.executor());
    // Each waiter keeps the lock until the gate opens, so that the check of
    // overtaking below cannot race with the waiters finishing.
    auto [gate, gate_rx] = make_watch<bool>(false);
    constexpr int waiter_count = 16;
    for (int i = 0; i < waiter_count; ++i) {
      tasks.spawn([](AsyncMutex& mutex, std::vector<int>& order, std::mutex& order_mutex, int i,
                     WatchReceiver<bool> gate) -> boost::asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        EXPECT_TRUE(guard.has_value());
        {
          std::lock_guard lock(order_mutex);
          order.push_back(i);
        }
        co_await gate.ready();
      }(mutex, order, order_mutex, i, gate_rx));
      // Queue them one at a time so that arrival order is known.
      bool queued = co_await eventually([&] { return mutex.waiter_count() == std::size_t(i + 1); });
      EXPECT_TRUE(queued);
    }
    // A late try_lock must not overtake the queue once the lock is handed on.
    held.reset();
    auto overtaking = mutex.try_lock();
    EXPECT_FALSE(overtaking.has_value());
    gate.send(true);
    co_await tasks.wait_all();
  });
  std::vector<int> expected(16);
  for (int i = 0; i < 16; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

// Each worker runs its own context: the lock is handed from worker to worker,
// and every waiter must resume on its own worker's thread, not on the one
// that released the lock.
TEST(AsyncMutex, WaitersOnOtherWorkersResumeOnTheirOwn) {
  constexpr std::size_t worker_count = 4;
  Runtime rt(testing::with_workers(worker_count));
  rt.start();
  AsyncMutex mutex;
  std::set<std::thread::id> homes;
  run_on(rt, [&]() -> boost::asio::awaitable<void> {
    auto held = mutex.try_lock();
    TaskSet<std::thread::id> tasks(rt.executor());
    for (std::size_t i = 0; i < 2 * worker_count; ++i) {
      tasks.spawn([](AsyncMutex& mutex) -> boost::asio::awaitable<std::thread::id> {
        const auto home = std::this_thread::get_id();
        auto guard = co_await mutex.lock();
        EXPECT_TRUE(guard.has_value());
        EXPECT_EQ(std::this_thread::get_id(), home);
        co_return home;
      }(mutex));
    }
    bool queued = co_await eventually([&] { return mutex.waiter_count() == 2 * worker_count; });
    EXPECT_TRUE(queued);
    held.reset();
    while (auto outcome = co_await tasks.next()) {
      CO_ASSERT_TRUE(outcome->has_value());
      homes.insert(**outcome);
    }
  });
  EXPECT_EQ(homes.size(), worker_count);
}

TEST(AsyncMutex, GuardMovedIntoBlockingTaskIsReleasedThere) {
  Runtime rt(testing::with_workers(2));
  rt.start();
  AsyncMutex mutex;
  run_on(rt, [&]() -> boost::asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    EXPECT_TRUE(guard.has_value());
    std::thread::id released_on;
    // Named, not a temporary inside the co_await: see blocking.hpp.
    auto ingest = [&, g = std::move(*guard)]() mutable {
      EXPECT_TRUE(g.owns_lock());
      g.release();
      released_on = std::this_thread::get_id();
      return 7;
    };
    auto result = co_await blocking(std::move(ingest));
    EXPECT_EQ(result, BlockingResult<int>(7));
    EXPECT_NE(released_on, std::this_thread::get_id());
    auto relocked = mutex.try_lock();
    EXPECT_TRUE(relocked.has_value());
  });
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  Runtime rt(testing::with_workers(2));
  rt.start();
  AsyncMutex mutex;
  run_on(rt, [&]() -> boost::asio::awaitable<void> {
    auto held = mutex.try_lock();
    TaskSet<bool> tasks(rt.executor());
    tasks.spawn([](AsyncMutex& m) -> boost::asio::awaitable<bool> {
      co_return (co_await m.lock()).has_value();
    }(mutex));
    bool queued = co_await eventually([&] { return mutex.waiter_count() == 1; });
    EXPECT_TRUE(queued);
    co_await tasks.cancel_and_drain();
    EXPECT_EQ(mutex.waiter_count(), 0u);
    auto outcome = tasks.try_next();
    CO_ASSERT_TRUE(outcome.has_value());
    // Either the waiter saw its cancellation or the coroutine was unwound;
    // it never got the lock.
    if (*outcome) {
      EXPECT_FALSE(**outcome);
    }
    held.reset();
    EXPECT_TRUE(mutex.try_lock().has_value());
  });
}

TEST(Semaphore, PermitsAreCountedAndReturned) {
  Runtime rt(testing::with_workers(2));
  rt.start();
  Semaphore semaphore(2);
  run_on(rt, [&]() -> boost::asio::awaitable<void> {
    auto a = semaphore.try_acquire();
    auto b = co_await semaphore.acquire();
    CO_ASSERT_TRUE(a && b);
    EXPECT_EQ(semaphore.try_acquire().error(), WaitResult::busy);

    TaskSet<bool> tasks(rt.executor());
    tasks.spawn([](Semaphore& s) -> boost::asio::awaitable<bool> {
      co_return (co_await s.acquire()).has_value();
    }(semaphore));
    bool queued = co_await eventually([&] { return semaphore.waiter_count() == 1; });
    EXPECT_TRUE(queued);
    a->release();
    auto got = co_await tasks.next();
    CO_ASSERT_TRUE(got && *got);
    EXPECT_TRUE(**got);
    // The waiter's permit went back when its task ended.
    EXPECT_EQ(semaphore.available(), 1u);
    semaphore.add_permits(1);
    EXPECT_EQ(semaphore.available(), 2u);
  });
}

TEST(Semaphore, CloseFailsWaitingAndLaterAcquirers) {
  Runtime rt(testing::with_workers(2));
  rt.start();
  Semaphore semaphore(1);
  run_on(rt, [&]() -> boost::asio::awaitable<void> {
    auto held = semaphore.try_acquire();
    CO_ASSERT_TRUE(held);
    TaskSet<WaitResult> tasks(rt.executor());
    tasks.spawn([](Semaphore& s) -> boost::asio::awaitable<WaitResult> {
      auto permit = co_await s.acquire();
      co_return permit ? WaitResult::ok : permit.error();
    }(semaphore));
    bool queued = co_await eventually([&] { return semaphore.waiter_count() == 1; });
    EXPECT_TRUE(queued);
    semaphore.close();
    auto got = co_await tasks.next();
    CO_ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, WaitResult::closed);
    auto late = co_await semaphore.acquire();
    EXPECT_EQ(late.error(), WaitResult::closed);
    EXPECT_EQ(semaphore.try_acquire().error(), WaitResult::closed);
    held->release();  // a permit held across close() can still be returned
    EXPECT_TRUE(semaphore.is_closed());
  });
}

TEST(Watch, ReportsChangesAndClosedSender) {
  Runtime rt(testing::with_workers(2));
  rt.start();
  auto [sender, receiver] = make_watch<bool>(false);
  run_on(rt, [&]() -> boost::asio::awaitable<void> {
    EXPECT_FALSE(receiver.has_changed());
    TaskSet<std::vector<bool>> tasks(rt.executor());
    tasks.spawn([](WatchReceiver<bool> rx) -> boost::asio::awaitable<std::vector<bool>> {
      std::vector<bool> seen;
      for (;;) {
        WaitResult changed = co_await rx.changed();
        if (changed != WaitResult::ok) break;
        seen.push_back(rx.get());
      }
      co_return seen;
    }(receiver));
    sender.send(true);
    EXPECT_TRUE(receiver.has_changed());
    EXPECT_TRUE(receiver.get_and_mark_seen());
    EXPECT_FALSE(receiver.has_changed());
    // Changes coalesce: a slow receiver sees the latest value, then closed.
    co_await testing::sleep_for(1ms);
    sender.send(false);
    sender.close();
    auto got = co_await tasks.next();
    CO_ASSERT_TRUE(got && *got);
    CO_ASSERT_TRUE(!((*got)->empty()));
    EXPECT_FALSE((*got)->back());
    EXPECT_TRUE(receiver.is_closed());
    // An unseen value is still delivered after close, then closed.
    WaitResult last = co_await receiver.changed();
    WaitResult after = co_await receiver.changed();
    EXPECT_EQ(last, WaitResult::ok);
    EXPECT_EQ(after, WaitResult::closed);
  });
}

}  // namespace
}  // namespace wem::runtime
