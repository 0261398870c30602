// The seek of a bound on an ordered named axis: the times it gives hold every
// observation in range, few others where every observation holds the axis,
// and it finds them in a few looks.
#include "reads/axis_seek.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {
using wem::axis_seek::Row;
using wem::axis_seek::seek;
using wem::axis_seek::TimeBounds;
using wem::axis_seek::Window;
using wem::axis_seek::window_side;
using Rows = std::vector<Row>;  // a source's observations, in order
using Bound = std::optional<std::int64_t>;

// The windows of `rows` as the store reads them, counted.
wem::axis_seek::ReadWindow reader(const Rows& rows, int& reads) {
  return [&rows, &reads](std::int64_t at) -> wem::EngineResult<Window> {
    ++reads;
    const auto from = std::lower_bound(rows.begin(), rows.end(), at,
                                       [](const Row& row, std::int64_t t) { return row.time < t; });
    const auto before = std::distance(rows.begin(), from);
    const auto after = std::distance(from, rows.end());
    const auto side = static_cast<std::ptrdiff_t>(window_side);
    Window w;
    w.rows.assign(from - std::min(before, side), from + std::min(after, side));
    w.first = before < side;
    w.last = after < side;
    return w;
  };
}

bool in_range(const Row& row, Bound from, Bound to) {
  return row.value && (!from || *row.value >= *from) && (!to || *row.value <= *to);
}

bool within(const Row& row, const TimeBounds& bounds) {
  return (!bounds.from || row.time >= *bounds.from) && (!bounds.to || row.time <= *bounds.to);
}

// Checks the seek of [from, to] on `rows`: nothing when none is in range,
// else times that hold every observation in range; with `tight`, every other
// one they hold lies at one of their ends (at the time of the last one below
// or above the range). Returns the windows read.
int check_seek(const Rows& rows, Bound from, Bound to, bool tight, const std::string& name) {
  int reads = 0;
  auto bounds = seek(reader(rows, reads), from, to);
  EXPECT_TRUE(bounds) << name;
  if (!bounds) return reads;
  const bool any = std::any_of(rows.begin(), rows.end(),
                               [&](const Row& row) { return in_range(row, from, to); });
  if (!*bounds) {
    EXPECT_FALSE(any) << name << ": nothing sought, yet some are in range";
    return reads;
  }
  for (const Row& row : rows) {
    if (in_range(row, from, to)) {
      EXPECT_TRUE(within(row, **bounds)) << name << ": left out the one at " << row.time;
    } else if (tight && within(row, **bounds)) {
      EXPECT_TRUE(row.time == (*bounds)->from || row.time == (*bounds)->to)
          << name << ": walks the one at " << row.time;
    }
  }
  return reads;
}

// `n` observations, the i-th at time `time(i)` holding `value(i)`.
template <class Time, class Value>
Rows source(int n, Time time, Value value) {
  Rows rows;
  for (int i = 0; i < n; ++i) rows.push_back({time(i), value(i)});
  return rows;
}

TEST(AxisSeek, FindsTheBoundsOfEverySourceShape) {
  const auto opt = [](std::int64_t v) { return std::optional<std::int64_t>(v); };
  const std::optional<std::int64_t> none;
  struct Case {
    std::string name;
    Rows rows;
    bool tight;  // every observation holds the axis
  } cases[] = {
      {"one a step",
       source(
           1000, [](int i) { return 1000 + i; }, opt),
       true},
      {"ten a step",
       source(
           1000, [](int i) { return 1000 + i; }, [&](int i) { return opt(i / 10); }),
       true},
      {"ten at a time",
       source(
           1000, [](int i) { return 1000 + i / 10; }, opt),
       true},
      {"all at one time",
       source(
           300, [](int) { return 5; }, opt),
       true},
      {"faster and faster",
       source(
           2000, [](int i) { return std::int64_t{i} * i; }, [&](int i) { return opt(i); }),
       true},
      {"every third",
       source(
           1000, [](int i) { return 1000 + i; }, [&](int i) { return i % 3 == 0 ? opt(i) : none; }),
       false},
      {"every 90th",
       source(
           1000, [](int i) { return 1000 + i; },
           [&](int i) { return i % 90 == 45 ? opt(i) : none; }),
       false},
      {"never",
       source(
           100, [](int i) { return i; }, [&](int) { return none; }),
       false},
      {"none", {}, true},
  };
  const Bound bounds[] = {none, -5, 0, 1, 44, 45, 99, 500, 999, 5000};
  for (const Case& c : cases) {
    for (const Bound& from : bounds) {
      for (const Bound& to : bounds) {
        if (from && to && *from > *to) continue;
        check_seek(c.rows, from, to, c.tight,
                   c.name + " from " + std::to_string(from.value_or(-1)) + " to " +
                       std::to_string(to.value_or(-1)));
      }
    }
  }
}

// A step logged at a steady pace is found at the first look past the ends,
// however long the source; any other is found in a bounded number of looks.
TEST(AxisSeek, AStepAtASteadyPaceIsFoundAtOnce) {
  const Rows steady = source(
      100000, [](int i) { return std::int64_t{1'000'000} + 250 * std::int64_t{i}; },
      [](int i) { return std::optional<std::int64_t>(10 * i); });
  for (const std::int64_t step : {10, 123'450, 500'000, 999'980}) {
    const std::string name = "from step " + std::to_string(step);
    EXPECT_LE(check_seek(steady, step, std::nullopt, true, name), 3) << name;
    EXPECT_LE(check_seek(steady, std::nullopt, step, true, name), 3) << name;
  }
}

// Random ordered sources: times and values that never go down, often equal,
// the axis held by every observation, half of them or few.
TEST(AxisSeek, HoldsEveryObservationInRangeOfRandomOrderedSources) {
  std::mt19937_64 rng(0x5eedULL);
  const auto below = [&rng](std::int64_t n) {
    return static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(n));
  };
  for (int round = 0; round < 300; ++round) {
    const int n = static_cast<int>(below(3000));
    const std::int64_t held_per_100 = std::vector<std::int64_t>{100, 50, 2}[round % 3];
    Rows rows;
    std::int64_t time = below(1'000'000) - 500'000;
    std::int64_t value = below(100);
    for (int i = 0; i < n; ++i) {
      time += below(4) == 0 ? 0 : below(1'000'000'000);
      value += below(3) == 0 ? 0 : below(6);
      rows.push_back({time, below(100) < held_per_100 ? std::optional(value) : std::nullopt});
    }
    for (int pair = 0; pair < 8; ++pair) {
      Bound from = below(4) == 0 ? Bound() : Bound(below(value + 20) - 10);
      Bound to = below(4) == 0 ? Bound() : Bound(below(value + 20) - 10);
      if (from && to && *from > *to) std::swap(from, to);
      const std::string name = "round " + std::to_string(round) + " from " +
                               std::to_string(from.value_or(-1)) + " to " +
                               std::to_string(to.value_or(-1));
      const int reads = check_seek(rows, from, to, held_per_100 == 100, name);
      EXPECT_LE(reads, 2 + 2 * static_cast<int>(wem::axis_seek::max_windows)) << name;
    }
  }
}

}  // namespace
