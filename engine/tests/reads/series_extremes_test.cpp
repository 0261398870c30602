// Thinning that keeps every extreme: what each column keeps, that a spike, a
// lone value and a short step survive, and that the kept line has, column by
// column, the same first, last, lowest and highest value and the same gaps as
// the whole line (so it draws the same).
#include "reads/series_extremes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {
using wem::series_extremes::ColumnGrid;
using wem::series_extremes::extreme_positions;
using wem::series_extremes::extreme_positions_within;
using Values = std::vector<std::optional<double>>;
using Positions = std::vector<std::size_t>;

std::vector<std::int64_t> steps(std::size_t n) {
  std::vector<std::int64_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int64_t>(i);
  return out;
}

// A line of `n` steps with value 1 everywhere but where `at` says.
Values flat(std::size_t n, std::vector<std::pair<std::size_t, std::optional<double>>> at = {}) {
  Values v(n, 1.0);
  for (auto [i, value] : at) v[i] = value;
  return v;
}

TEST(SeriesExtremes, KeepsFirstLastLowestAndHighestPerColumn) {
  const std::optional<double> none;
  struct Case {
    std::string name;
    Values values;
    std::uint32_t columns;
    Positions kept;
  } cases[] = {
      {"one column", {3, 1, 4, 1, 5, 9, 2, 6}, 1, {0, 1, 5, 7}},
      {"two columns", {3, 1, 4, 1, 5, 9, 2, 6}, 2, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"ties keep the first", {2, 2, 2, 2}, 1, {0, 3}},
      {"a gap stays a gap", {1, none, none, 2, 3}, 1, {0, 1, 4}},
      {"no gap before the first value", {none, none, 1, 2}, 1, {2, 3}},
      {"a line that stops is seen to stop", {1, 2, none, none}, 1, {0, 1, 2}},
      {"a gap inside and at the end", {1, none, 3, 2, none}, 1, {0, 1, 2, 3, 4}},
      {"a line without values keeps nothing", {none, none}, 1, {}},
      {"every column of a fine grid", {5, 4, 3}, 100, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    const auto axes = steps(c.values.size());
    const ColumnGrid grid{0, static_cast<std::int64_t>(c.values.size()) - 1, c.columns};
    EXPECT_EQ(extreme_positions(axes, c.values, grid), c.kept) << c.name;
  }
}

// What a line of 3,000 steps drawn in 600 columns must always show.
TEST(SeriesExtremes, KeepsWhatAStrideWouldMiss) {
  const std::optional<double> none;
  constexpr std::size_t n = 3000;
  Values sparse(n, none);
  Positions validations;
  for (std::size_t i = 89; i < n; i += 90) {
    sparse[i] = 0.1 * static_cast<double>(i);
    validations.push_back(i);
  }
  // The spike ends the line: every later step holds no number.
  Values spike = flat(n, {{171, 1.9e12}, {172, 7.25e27}});
  std::fill(spike.begin() + 173, spike.end(), none);
  struct Case {
    std::string name;
    Values values;
    Positions must_keep;
  } cases[] = {
      // 1.9e12 at 171 shares its column with 7.25e27: the line between them covers it.
      {"spike at the end", spike, {172}},
      {"spike before the end", flat(n, {{1400, 1.9e12}, {1403, 7.25e27}}), {1400, 1403}},
      {"validation every 90 steps", sparse, validations},
      {"lone value", flat(n, {{1234, 7.0}}), {1234}},
      {"one-step dip", flat(n, {{2001, -3.0}}), {2001}},
      {"first and last", flat(n), {0, n - 1}},
  };
  const auto axes = steps(n);
  const ColumnGrid grid{0, n - 1, 600};
  for (const Case& c : cases) {
    const Positions kept = extreme_positions(axes, c.values, grid);
    for (std::size_t i : c.must_keep)
      EXPECT_TRUE(std::binary_search(kept.begin(), kept.end(), i)) << c.name << " lost " << i;
    EXPECT_LE(kept.size(), 600u * 8) << c.name;
  }
}

// Per column, the (first, last, lowest, highest) values of the points given.
std::vector<std::vector<double>> column_summary(const std::vector<std::int64_t>& axes,
                                                const Values& values, const Positions& points,
                                                const ColumnGrid& grid) {
  std::vector<std::vector<double>> out(grid.columns);
  for (std::size_t i : points) {
    if (!values[i]) continue;
    auto& s = out[grid.column_of(axes[i])];
    const double v = *values[i];
    if (s.empty()) s = {v, v, v, v};
    s[1] = v;
    s[2] = std::min(s[2], v);
    s[3] = std::max(s[3], v);
  }
  return out;
}

// Whether a point without a value lies between each two neighbouring points
// with values, in order.
std::vector<bool> breaks(const Values& values, const Positions& points) {
  std::vector<bool> out;
  bool gap = false;
  bool seen = false;
  for (std::size_t i : points) {
    if (!values[i]) {
      gap = seen;
      continue;
    }
    if (seen) out.push_back(gap);
    seen = true;
    gap = false;
  }
  return out;
}

TEST(SeriesExtremes, KeptLineDrawsAsTheWholeLine) {
  // A noisy line with bursts of missing values, on uneven axis values.
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  constexpr std::size_t n = 5000;
  std::vector<std::int64_t> axes(n);
  Values values(n);
  std::int64_t axis = 1000;
  for (std::size_t i = 0; i < n; ++i) {
    axis += 1 + static_cast<std::int64_t>(next() % 5);
    axes[i] = axis;
    if (next() % 20 != 0) values[i] = std::sin(static_cast<double>(i) / 50) + 1e-3 * (next() % 997);
  }
  Positions all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  for (std::uint32_t columns : {1u, 7u, 300u, 1999u}) {
    const ColumnGrid grid{axes.front(), axes.back(), columns};
    const Positions kept = extreme_positions(axes, values, grid);
    EXPECT_EQ(column_summary(axes, values, kept, grid), column_summary(axes, values, all, grid))
        << columns;
    // A gap between two kept values is kept exactly where the line has one.
    Positions kept_values;
    for (std::size_t i : kept)
      if (values[i]) kept_values.push_back(i);
    std::vector<bool> expected;
    for (std::size_t j = 1; j < kept_values.size(); ++j) {
      bool gap = false;
      for (std::size_t c = kept_values[j - 1] + 1; c < kept_values[j]; ++c) gap |= !values[c];
      expected.push_back(gap);
    }
    EXPECT_EQ(breaks(values, kept), expected) << columns;
    // A budget of four values a column is enough, whatever the gaps.
    EXPECT_EQ(extreme_positions_within(axes, values, grid, 4 * std::size_t{columns}), kept)
        << columns;
  }
}

// Lines recorded with gaps, drawn within a budget of four values a column:
// the points that mark the gaps do not take columns from the values.
TEST(SeriesExtremes, GapsDoNotCostColumns) {
  const std::optional<double> none;
  struct Case {
    std::string name;
    std::size_t steps;
    std::size_t gap_every;
    std::uint32_t columns;
  } cases[] = {
      {"a loss absent at every 120th of 24,000 steps", 24000, 120, 510},
      {"a gap every 1,000 of 100,000 steps", 100000, 1000, 400},
      {"a gap every other step", 4000, 2, 300},
  };
  for (const Case& c : cases) {
    const auto axes = steps(c.steps);
    Values values(c.steps);
    for (std::size_t i = 0; i < c.steps; ++i)
      if (i % c.gap_every != c.gap_every - 1) values[i] = std::sin(0.37 * static_cast<double>(i));
    Positions all(c.steps);
    for (std::size_t i = 0; i < c.steps; ++i) all[i] = i;
    const ColumnGrid grid{0, static_cast<std::int64_t>(c.steps) - 1, c.columns};
    const std::size_t max_points = 4 * std::size_t{c.columns};
    const Positions kept = extreme_positions_within(axes, values, grid, max_points);
    EXPECT_EQ(column_summary(axes, values, kept, grid), column_summary(axes, values, all, grid))
        << c.name;
    const auto kept_values = std::count_if(
        kept.begin(), kept.end(), [&values](std::size_t i) { return values[i].has_value(); });
    EXPECT_LE(static_cast<std::size_t>(kept_values), max_points) << c.name;
    EXPECT_LE(kept.size(), 2 * static_cast<std::size_t>(kept_values)) << c.name;
  }
}

TEST(SeriesExtremes, FewerColumnsWhenThePointsDoNotFit) {
  const auto axes = steps(1000);
  Values zigzag(1000);
  for (std::size_t i = 0; i < zigzag.size(); ++i) zigzag[i] = (i % 2 == 0) ? 0.0 : 1.0;
  const ColumnGrid grid{0, 999, 500};
  EXPECT_EQ(extreme_positions(axes, zigzag, grid).size(), 1000u);
  for (std::size_t max_points : {8u, 100u, 999u}) {
    const Positions kept = extreme_positions_within(axes, zigzag, grid, max_points);
    EXPECT_LE(kept.size(), max_points);
    EXPECT_EQ(kept.front(), 0u);
    EXPECT_EQ(kept.back(), 999u);
  }
}

// Lines that share one budget are kept at one number of columns: the most,
// halving, whose kept values of all lines fit; a gap costs nothing.
TEST(SeriesExtremes, LinesShareOneBudgetAtOneResolution) {
  const std::optional<double> none;
  const auto axes = steps(100);
  // A flat line keeps the first and the last value of each column.
  const Values flat_line = flat(100);
  Values gappy = flat(100);
  for (std::size_t i = 5; i < 100; i += 10) gappy[i] = none;
  const std::vector<wem::series_extremes::Line> two = {{axes, flat_line}, {axes, flat_line}};
  const std::vector<wem::series_extremes::Line> with_gaps = {{axes, flat_line}, {axes, gappy}};
  struct Case {
    std::string name;
    std::vector<wem::series_extremes::Line> lines;
    std::size_t points;
    std::uint32_t columns;
  } cases[] = {
      {"every value fits", two, 200, 100},
      {"one short: 2 values in each of 50 columns is still 200", two, 199, 25},
      {"down to one column, however small the budget", two, 1, 1},
      {"no lines", {}, 1, 100},
      {"gaps do not count", with_gaps, 190, 100},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wem::series_extremes::shared_columns(c.lines, ColumnGrid{0, 99, 100}, c.points),
              c.columns)
        << c.name;
}

TEST(SeriesExtremes, ColumnsSplitTheRangeEvenly) {
  struct Case {
    ColumnGrid grid;
    std::int64_t axis;
    std::uint32_t column;
  } cases[] = {
      {{0, 9, 2}, 0, 0},
      {{0, 9, 2}, 4, 0},
      {{0, 9, 2}, 5, 1},
      {{0, 9, 2}, 9, 1},
      {{0, 9, 2}, -5, 0},
      {{0, 9, 2}, 50, 1},
      {{5, 5, 3}, 5, 0},
      // Nanosecond wall times: the offset times the columns needs more than 64 bits.
      {{0, INT64_MAX, 10000}, INT64_MAX - 1, 9999},
      {{INT64_MIN, INT64_MAX, 4}, 0, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.grid.column_of(c.axis), c.column)
        << c.grid.low << ".." << c.grid.high << " @" << c.axis;
}

}  // namespace
