#include "wem/core/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace {
using namespace wem;

TEST(Time, EpochNanosecondArithmetic) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t seconds, nanoseconds;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {0, 0, 0},
      {1, 5, 1'000'000'005},
      {-1, 0, -1'000'000'000},
      {-1, 500'000'000, -500'000'000},  // half a second before the epoch
      {9'223'372'036, 854'775'807, max},
      {9'223'372'036, 854'775'808, std::nullopt},
      {9'223'372'037, 0, std::nullopt},
      // The smallest value is reachable only thanks to the pre-epoch adjustment.
      {-9'223'372'037, 145'224'192, min},
      {-9'223'372'037, 145'224'191, std::nullopt},
      {-9'223'372'037, 0, std::nullopt},
      {min, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds << " s " << c.nanoseconds << " ns");
    EXPECT_EQ(checked_epoch_ns({c.seconds, c.nanoseconds}), c.want);
  }

  // Outside the range: whole microseconds, then times 1000, wrapping.
  EXPECT_EQ(wrapping_epoch_ns({9'223'372'037, 1'999}), -9'223'372'036'709'550'616);
  EXPECT_EQ(wrapping_epoch_ns({-9'223'372'037, 0}), 9'223'372'036'709'551'616);
  EXPECT_EQ(wrapping_epoch_ns({-1, 500'000'999}), -500'000'000);
  EXPECT_EQ(wrapping_epoch_ns({1, 999'999'999}), 1'999'999'000);
}

TEST(Time, NowFollowsTheSystemClock) {
  auto clock_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  auto before = clock_ns();
  auto now = now_ns();
  auto after = clock_ns();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
