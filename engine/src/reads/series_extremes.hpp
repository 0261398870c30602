// Thinning that keeps every extreme: the axis range is cut into columns (a
// chart's pixel columns) and each line keeps, per column, the points of its
// first, last, lowest and highest value. A line drawn through what is kept
// covers the same pixels as one drawn through every point, so a spike, a lone
// value or a step that an even stride would miss is always drawn.
//
// Pure functions over the caller's data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace wem::series_extremes {

// The most points a line of a single column keeps: four values, a gap
// between each two and one after the last.
inline constexpr std::size_t max_points_per_column = 8;

// The axis range [low, high] cut into `columns` columns of equal width.
struct ColumnGrid {
  std::int64_t low = 0;
  std::int64_t high = 0;
  std::uint32_t columns = 1;

  // The column of `axis`, 0..columns-1; values outside the range fall into
  // the nearest end column.
  std::uint32_t column_of(std::int64_t axis) const;
};

// The positions (ascending) of a line's points to keep, given its points'
// axis values (ascending) and values (empty where a point holds no number).
// Per column the first, last, lowest and highest value; where the line has
// points without a value between two kept ones, or after its last value, the
// first of those is kept too, so that a gap stays a gap and a line that stops
// (a field no longer logged, a loss turned NaN) is seen to stop.
std::vector<std::size_t> extreme_positions(std::span<const std::int64_t> axes,
                                           std::span<const std::optional<double>> values,
                                           const ColumnGrid& grid);

// `extreme_positions` with the grid's columns halved until at most
// `max_points` values are kept. The points without a value that mark gaps
// do not count: there is at most one per value kept (one before each but
// the first, and one after the last), so the answer holds at most twice
// `max_points` points. A single column keeps at most
// `max_points_per_column`, which is what a smaller `max_points` gets.
std::vector<std::size_t> extreme_positions_within(std::span<const std::int64_t> axes,
                                                  std::span<const std::optional<double>> values,
                                                  ColumnGrid grid, std::size_t max_points);

// One line of a chart: its points' axis values (ascending) and values.
struct Line {
  std::span<const std::int64_t> axes;
  std::span<const std::optional<double>> values;
};

// The grid's columns, halved until the values that `extreme_positions`
// keeps of all `lines` together are at most `points` (the points that mark
// gaps do not count), or down to one column: one resolution for every line
// of a chart within one budget of points for the chart.
std::uint32_t shared_columns(std::span<const Line> lines, ColumnGrid grid, std::size_t points);

}  // namespace wem::series_extremes
