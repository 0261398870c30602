#include "storage/read_memory.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "wem/engine/table_read.hpp"

namespace {
using namespace wem;

constexpr std::uint64_t capacity = 100;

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
  ReadMemory memory(capacity);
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
  ReadMemory memory(capacity);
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
  ReadMemory memory(capacity);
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

}  // namespace
