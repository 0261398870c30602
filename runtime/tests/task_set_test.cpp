/*
 * Drives TaskSet on a running multi-worker Runtime, from spawning through cancelling and draining
 * to collecting outcomes. Each test starts the runtime first, then works on the set inside a
 * coroutine handed to run_on. Tasks report their end through atomic counters or through the
 * outcomes that next() and try_next() take out. Watches hold tasks back until a test releases or
 * cancels them, so the checks rest on known states more than on timing.
 */
#include "wem/runtime/task_set.hpp"

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "test_support.hpp"
#include "wem/runtime/sync.hpp"

namespace wem::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run_on;
using testing::sleep_for;

// Waits on a watch that never changes: ends only through cancellation.
boost::asio::awaitable<void> park(WatchReceiver<bool> rx, std::atomic<int>& ended) {
  // Counts from a destructor, so the end is recorded both when changed() returns and when
  // cancellation unwinds the coroutine by an exception.
  struct CountEnd {
    std::atomic<int>& ended;
    ~CountEnd() { ++ended; }
  } count_end{ended};
  co_await rx.changed();
}

// Ignores cancellation for `d`: a timer that finishes regardless.
boost::asio::awaitable<void> stubborn(std::chrono::milliseconds d, std::atomic<int>& ended) {
  co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
  co_await sleep_for(d);
  // Reached only after the full sleep, unlike the count in park(), which takes in an unwound task
  // too.
  ++ended;
}

TEST(TaskSet, CancelAndDrainEndsEveryTask) {
  Runtime rt(testing::with_workers(4));
  rt.start();
  auto [sender, receiver] = make_watch<bool>(false);
  std::atomic<int> ended{0};
  run_on(rt, [&]() -> boost::asio::awaitable<void> {
    TaskSet<> tasks(rt.executor());
    for (int i = 0; i < 50; ++i) tasks.spawn(park(receiver, ended));
    tasks.spawn(sleep_for(1h));
    // 50 parked tasks and the hour-long sleep; none of them can end before the cancel.
    EXPECT_EQ(tasks.size(), 51u);
    co_await tasks.cancel_and_drain();
    EXPECT_EQ(tasks.size(), 0u);
    // 50 and not 51, because the sleeping task has no counter. Reading it right after the drain
    // shows that the drain waited for the tasks to unwind.
    EXPECT_EQ(ended.load(), 50);
  });
}

TEST(TaskSet, ShutdownWaitsThenAbortsTheRest) {
  Runtime rt(testing::with_workers(4));
  rt.start();
  auto [sender, receiver] = make_watch<bool>(false);
  std::atomic<int> parked_ended{0};
  std::atomic<int> quick_ended{0};
  run_on(rt, [&]() -> boost::asio::awaitable<void> {
    TaskSet<> tasks(rt.executor());
    // Ends by itself within the grace period, and must not be cut short.
    tasks.spawn(stubborn(20ms, quick_ended));
    // Cannot end by itself, so it uses up the whole grace period and has to be aborted.
    tasks.spawn(park(receiver, parked_ended));
    auto start = std::chrono::steady_clock::now();
    co_await tasks.shutdown(200ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(quick_ended.load(), 1);
    EXPECT_EQ(parked_ended.load(), 1);
    EXPECT_EQ(tasks.size(), 0u);
    // The parked task keeps the set busy for the full 200 ms; the upper bound catches a shutdown
    // that goes on waiting after the abort.
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 2s);
    // Again on an empty set: returns at once.
    start = std::chrono::steady_clock::now();
    co_await tasks.shutdown(1s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  });
}

// The result of changed() is dropped: the value comes back however that wait returns.
boost::asio::awaitable<int> value_after(WatchReceiver<bool> rx, int value) {
  co_await rx.changed();
  co_return value;
}

boost::asio::awaitable<int> failure_after(WatchReceiver<bool> rx) {
  co_await rx.changed();
  throw std::runtime_error("boom");
}

TEST(TaskSet, CollectsOutcomesInCompletionOrder) {
  Runtime rt(testing::with_workers(4));
  rt.start();
  run_on(rt, [&]() -> boost::asio::awaitable<void> {
    TaskSet<int> tasks(rt.executor());
    EXPECT_FALSE(tasks.try_next().has_value());
    // An empty set gives an empty optional instead of suspending, which is also what ends the
    // `while (auto outcome = ...)` loops in this file.
    auto none = co_await tasks.next();  // nothing running
    EXPECT_FALSE(none.has_value());
    // Each task ends once the one before it was collected: the order of
    // completion is the reverse of the order of spawning, whatever the
    // machine's load.
    auto [first_seen, after_first] = make_watch(false);
    auto [second_seen, after_second] = make_watch(false);
    // Spawned as 2, 1, boom and collected as 1, boom, 2: only the middle task can end without a
    // signal.
    tasks.spawn(value_after(after_second, 2));
    tasks.spawn([]() -> boost::asio::awaitable<int> { co_return 1; }());
    tasks.spawn(failure_after(after_first));
    auto first = co_await tasks.next();
    first_seen.send(true);
    auto second = co_await tasks.next();
    second_seen.send(true);
    auto third = co_await tasks.next();
    // The optional tells whether a task ended at all; the Outcome inside holds its value or its
    // error text.
    CO_ASSERT_TRUE(first && second && third);
    EXPECT_EQ(*first, TaskSet<int>::Outcome(1));
    EXPECT_EQ(second->error(), "task failed: boom");
    EXPECT_EQ(*third, TaskSet<int>::Outcome(2));
    auto drained = co_await tasks.next();
    EXPECT_FALSE(drained.has_value());

    tasks.spawn([]() -> boost::asio::awaitable<int> {
      co_await sleep_for(1h);
      co_return 3;
    }());
    tasks.cancel_all();
    // A cancelled task does not vanish from the set: its end is still collected, as an error with
    // the fixed cancellation text.
    auto cancelled = co_await tasks.next();
    CO_ASSERT_TRUE(cancelled.has_value());
    EXPECT_EQ(cancelled->error(), task_cancelled_text);
  });
}

// On a worker's own executor the tasks go to every worker in turn; on a
// strand they stay on it.
TEST(TaskSet, SpreadsOverTheWorkersUnlessGivenAStrand) {
  constexpr std::size_t worker_count = 4;
  Runtime rt(testing::with_workers(worker_count));
  rt.start();
  struct Case {
    const char* name;
    boost::asio::any_io_executor executor;
    // Number of distinct threads the tasks are expected to run on.
    std::size_t threads;
  };
  const Case cases[] = {
      {"worker", rt.executor(), worker_count},
      {"strand", boost::asio::make_strand(rt.executor()), 1},
  };
  for (const Case& c : cases) {
    std::set<std::thread::id> threads;
    run_on(rt, [&]() -> boost::asio::awaitable<void> {
      TaskSet<std::thread::id> tasks(c.executor);
      // Two tasks per worker: 8 tasks dealt in turn to 4 workers reach each one twice, leaving 4
      // distinct ids.
      for (std::size_t i = 0; i < 2 * worker_count; ++i) {
        tasks.spawn([]() -> boost::asio::awaitable<std::thread::id> {
          co_return std::this_thread::get_id();
        }());
      }
      while (auto outcome = co_await tasks.next()) {
        CO_ASSERT_TRUE(outcome->has_value());
        // Only this collecting coroutine touches the set of ids, so it needs no lock.
        threads.insert(**outcome);
      }
    });
    EXPECT_EQ(threads.size(), c.threads) << c.name;
  }
}

// The scraper's wait: first of a deadline, a finished task and a stop signal.
// The non-consuming waits must lose nothing when another branch wins.
TEST(TaskSet, FirstOfSeveralEventsLosesNothing) {
  Runtime rt(testing::with_workers(4));
  rt.start();
  auto [stop, stop_rx] = make_watch<bool>(false);
  run_on(rt, [&]() -> boost::asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    TaskSet<int> tasks(rt.executor());
    int collected = 0;
    constexpr int task_count = 200;
    for (int i = 0; i < task_count; ++i) {
      tasks.spawn([](int i) -> boost::asio::awaitable<int> {
        // Delays run from 0 to 6 ms against a 1 ms deadline, so both the timer and finished tasks
        // get to win rounds.
        co_await sleep_for(std::chrono::milliseconds(i % 7));
        co_return i;
      }(i));
    }
    int rounds = 0;
    while (collected < task_count) {
      boost::asio::steady_timer deadline(co_await boost::asio::this_coro::executor, 1ms);
      auto task_done = tasks.ready();
      auto stopped = stop_rx.ready();
      // With as_tuple a cancelled timer reports an error code instead of throwing when another
      // branch wins.
      auto expired = deadline.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      // The first branch to finish cancels the other two, so all three waits are built afresh
      // every round.
      co_await (std::move(task_done) || std::move(stopped) || std::move(expired));
      while (auto outcome = tasks.try_next()) ++collected;
      EXPECT_FALSE(stop_rx.has_changed());
      // Bounds the loop: if an outcome were lost, `collected` would never reach 200 and the test
      // would spin forever.
      CO_ASSERT_TRUE(++rounds < 10000);
    }
    EXPECT_EQ(collected, task_count);
    stop.send(true);
    // An hour is far too long to win, so the stop signal must decide this wait.
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, 1h);
    auto stopped = stop_rx.ready();
    auto expired = never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto first = co_await (std::move(stopped) || std::move(expired));
    // The index is the branch's position in the || expression; 0 is `stopped`.
    EXPECT_EQ(first.index(), 0u);
    EXPECT_TRUE(stop_rx.get_and_mark_seen());
  });
}

}  // namespace
}  // namespace wem::runtime
