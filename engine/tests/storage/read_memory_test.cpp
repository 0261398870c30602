#include "storage/read_memory.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "wem/engine/table_read.hpp"

namespace {
using namespace wem;

constexpr std::uint64_t capacity = 100;
// Every share waits in one line.
constexpr ReadMemory::SmallReads none_small{0, 0};

// Tells its waiter once a reservation waits (its check runs for the first
// time) or, should it not wait at all, once it returns.
struct Announcer {
  std::promise<void> promise;
  bool told = false;
  void tell() {
    if (!told) promise.set_value();
    told = true;
  }
  WaitCheck check() {
    return [this]() -> EngineResult<void> {
      tell();
      return {};
    };
  }
};

TEST(ReadMemoryTest, SharesFitBesideEachOtherAndALargeOneIsCutToTheCapacity) {
  ReadMemory memory(capacity, none_small);
  auto a = memory.reserve(60, {});
  auto b = memory.reserve(40, {});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(memory.held(), capacity);
  a->shrink(10);
  EXPECT_EQ(memory.held(), 50u);
  a = ReadMemory::Share();
  b = ReadMemory::Share();
  EXPECT_EQ(memory.held(), 0u);
  auto alone = memory.reserve(capacity * 5, {});
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->bytes(), capacity);
}

TEST(ReadMemoryTest, AReadWithoutRoomGivesUpAtItsDeadlineHoldingNothing) {
  ReadMemory memory(capacity, none_small);
  auto held = memory.reserve(capacity, {});
  ASSERT_TRUE(held);
  const TableReadControl overdue(TableReadControl::Clock::now());
  auto refused = memory.reserve(1, [&] { return overdue.check(); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "invalid input: table read exceeded 30 seconds; narrow run/source/field selection");
  EXPECT_EQ(memory.held(), capacity);
  // Nor does the one that gave up keep its place in the line.
  held = ReadMemory::Share();
  EXPECT_TRUE(memory.reserve(capacity, {}));
}

TEST(ReadMemoryTest, WaitingReadsGetRoomInArrivalOrder) {
  ReadMemory memory(capacity, none_small);
  std::optional<ReadMemory::Share> held;
  held.emplace(*memory.reserve(70, {}));
  // First in line: 80, which does not fit beside 70.
  Announcer large_waits;
  std::promise<void> large_may_end;
  auto large = std::async(std::launch::async, [&] {
    auto share = memory.reserve(80, large_waits.check());
    large_waits.tell();
    large_may_end.get_future().wait();
    return share.has_value();
  });
  large_waits.promise.get_future().wait();
  // 20 would fit beside 70, but the read before it comes first.
  Announcer small_waits;
  auto small = std::async(std::launch::async, [&] {
    auto share = memory.reserve(20, small_waits.check());
    small_waits.tell();
    return share;
  });
  small_waits.promise.get_future().wait();
  EXPECT_EQ(memory.held(), 70u);
  held.reset();
  large_may_end.set_value();
  EXPECT_TRUE(large.get());
  auto got = small.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes(), 20u);
}

TEST(ReadMemoryTest, SmallSharesGoAheadOfWaitingLargeOnesIntoTheRoomLeftToThem) {
  ReadMemory memory(capacity, {.share = 10, .room = 20});
  // Large shares leave 20 of the 100 to small ones.
  auto large = memory.try_reserve(90);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->bytes(), 80u);
  Announcer next_waits;
  auto next =
      std::async(std::launch::async, [&] { return memory.reserve(30, next_waits.check()); });
  next_waits.promise.get_future().wait();
  auto first = memory.try_reserve(10);
  auto second = memory.try_reserve(10);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(memory.try_reserve(1));
  EXPECT_EQ(memory.waiting(), 1u);
  large.reset();
  EXPECT_EQ(next.get()->bytes(), 30u);
}

// Waits without a thread: one io_context thread serves a waiter that is
// granted once memory comes back, and one that is cancelled, which leaves
// holding nothing.
TEST(ReadMemoryTest, AsynchronousWaitsGetTheirShareInLineOrLeaveWhenCancelled) {
  namespace asio = boost::asio;
  ReadMemory memory(capacity, none_small);
  std::optional<ReadMemory::Share> held(*memory.try_reserve(capacity));
  asio::io_context io;
  asio::cancellation_signal drop;
  auto dropped = asio::co_spawn(io, memory.reserve_async(50),
                                asio::bind_cancellation_slot(drop.slot(), asio::use_future));
  auto granted = asio::co_spawn(io, memory.reserve_async(60), asio::use_future);
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  while (memory.waiting() < 2) std::this_thread::yield();
  asio::post(io, [&drop] { drop.emit(asio::cancellation_type::terminal); });
  EXPECT_FALSE(dropped.get());
  EXPECT_EQ(memory.waiting(), 1u);
  held.reset();
  EXPECT_EQ(granted.get().bytes(), 60u);
  EXPECT_EQ(memory.held(), 0u);
  work.reset();
  runner.join();
}

// A read under a control that may not wait takes nothing and says what it
// wanted; once memory is granted to the control, its next run takes that.
TEST(ReadMemoryTest, AReadThatMayNotWaitSaysWhatItWantedAndLaterTakesTheGrant) {
  ReadMemory memory(capacity, none_small);
  std::optional<ReadMemory::Share> held(*memory.try_reserve(capacity));
  const auto control = TableReadControl::without_waiting(TableReadControl::Clock::now());
  auto refused = reserve_read_memory(memory, 70, control);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid input: read memory is busy");
  EXPECT_EQ(control.memory_wanted(), 70u);
  EXPECT_EQ(control.memory_held(), 0u);
  held.reset();
  grant_read_memory(control, *memory.try_reserve(control.memory_wanted()));
  EXPECT_TRUE(reserve_read_memory(memory, 70, control));
  EXPECT_EQ(control.memory_wanted(), 0u);
  EXPECT_EQ(memory.held(), 70u);
  control.shrink_memory(5);
  EXPECT_EQ(memory.held(), 5u);
}

// A read under a limit takes no more than it, even with room to spare: it
// gives back what it holds and says what it wanted, as when memory is taken.
TEST(ReadMemoryTest, AReadUnderALimitThatWantsMoreGivesBackAndSaysWhatItWanted) {
  ReadMemory memory(capacity, none_small);
  const auto control = TableReadControl::without_waiting(TableReadControl::Clock::now());
  control.limit_memory(50);
  ASSERT_TRUE(reserve_read_memory(memory, 40, control));
  auto refused = reserve_read_memory(memory, 60, control);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid input: read memory is busy");
  EXPECT_EQ(control.memory_wanted(), 60u);
  EXPECT_EQ(memory.held(), 0u);
  // Granted what it wanted, its next run takes it whatever the limit.
  control.limit_memory(no_memory_limit);
  grant_read_memory(control, *memory.try_reserve(control.memory_wanted()));
  EXPECT_TRUE(reserve_read_memory(memory, 60, control));
  EXPECT_EQ(memory.held(), 60u);
}

// Counts the hand-backs of a read memory and tells the test of each.
struct HandBacks {
  std::mutex mutex;
  std::condition_variable ran;
  int count = 0;
  ReadMemory::HandBack config(std::uint64_t bytes) {
    return {bytes, std::chrono::milliseconds(0), [this] {
              std::lock_guard lock(mutex);
              ++count;
              ran.notify_all();
            }};
  }
  bool wait_for(int n) {
    std::unique_lock lock(mutex);
    return ran.wait_for(lock, std::chrono::seconds(30), [&] { return count >= n; });
  }
};

// A hand-back counts what the ended reads used (what they shrank to, else
// all they held), not what they reserved; it runs, on a thread of its own,
// once that passes its bound while reads go on, or once the last read ended:
// not once per read.
TEST(ReadMemoryTest, MemoryGoesBackWhenTheEndedReadsUsedEnoughOrTheLastEnded) {
  HandBacks hand_backs;
  ReadMemory memory(capacity, none_small, hand_backs.config(capacity));
  // Reads go on throughout while it is held.
  auto going_on = memory.try_reserve(1);
  for (int read = 0; read < 9; ++read) {
    auto share = memory.try_reserve(capacity / 2);
    ASSERT_TRUE(share);
    share->shrink(10);
  }
  EXPECT_EQ(memory.used_since_hand_back(), 90u);
  // A share that never said what it used counts all it held.
  auto unmeasured = memory.try_reserve(5);
  unmeasured.reset();
  EXPECT_EQ(memory.used_since_hand_back(), 95u);
  {
    std::lock_guard lock(hand_backs.mutex);
    EXPECT_EQ(hand_backs.count, 0);
  }
  // The read that passes the bound wakes the hand-back.
  auto last = memory.try_reserve(capacity / 2);
  ASSERT_TRUE(last);
  last->shrink(10);
  last.reset();
  ASSERT_TRUE(hand_backs.wait_for(1));
  // And the end of the last read, however little it used.
  going_on.reset();
  ASSERT_TRUE(hand_backs.wait_for(2));
  EXPECT_EQ(memory.used_since_hand_back(), 0u);
}

// Hand-backs are spaced by their interval however much the reads free.
TEST(ReadMemoryTest, HandBacksAreSpacedByTheirInterval) {
  constexpr auto interval = std::chrono::milliseconds(200);
  std::mutex mutex;
  std::condition_variable ran;
  std::vector<std::chrono::steady_clock::time_point> runs;
  ReadMemory memory(capacity, none_small, {1, interval, [&] {
                                             std::lock_guard lock(mutex);
                                             runs.push_back(std::chrono::steady_clock::now());
                                             ran.notify_all();
                                           }});
  for (std::size_t round = 1; round <= 3; ++round) {
    (void)memory.try_reserve(1);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(ran.wait_for(lock, std::chrono::seconds(30), [&] { return runs.size() >= round; }));
  }
  EXPECT_GE(runs[1] - runs[0], interval);
  EXPECT_GE(runs[2] - runs[1], interval);
}

}  // namespace
