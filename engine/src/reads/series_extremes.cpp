#include "reads/series_extremes.hpp"

#include <algorithm>

namespace wem::series_extremes {

namespace {
// Nanosecond axes span up to 2^64, times up to 2^32 columns.
__extension__ typedef unsigned __int128 Wide;
}  // namespace

std::uint32_t ColumnGrid::column_of(std::int64_t axis) const {
  if (axis <= low || high <= low) return 0;
  if (axis >= high) return columns - 1;
  const auto offset =
      static_cast<Wide>(static_cast<std::uint64_t>(axis) - static_cast<std::uint64_t>(low));
  const auto width =
      static_cast<Wide>(static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low)) + 1;
  return static_cast<std::uint32_t>(offset * columns / width);
}

namespace {

// The four kept points of one column, as positions into the line.
struct ColumnPick {
  std::size_t first = 0;
  std::size_t last = 0;
  std::size_t lowest = 0;
  std::size_t highest = 0;

  void start(std::size_t i) { first = last = lowest = highest = i; }

  void add(std::size_t i, double value, std::span<const std::optional<double>> values) {
    last = i;
    if (value < *values[lowest]) lowest = i;
    if (value > *values[highest]) highest = i;
  }

  // Appends the picks in ascending order without repeats.
  void flush(std::vector<std::size_t>& out) const {
    std::size_t picks[] = {first, lowest, highest, last};
    std::sort(std::begin(picks), std::end(picks));
    for (std::size_t p : picks)
      if (out.empty() || out.back() != p) out.push_back(p);
  }
};

// The kept values of every column, ascending.
std::vector<std::size_t> column_picks(std::span<const std::int64_t> axes,
                                      std::span<const std::optional<double>> values,
                                      const ColumnGrid& grid) {
  std::vector<std::size_t> out;
  std::optional<std::uint32_t> column;
  ColumnPick pick;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!values[i]) continue;
    const std::uint32_t c = grid.column_of(axes[i]);
    if (column && *column == c) {
      pick.add(i, *values[i], values);
      continue;
    }
    if (column) pick.flush(out);
    column = c;
    pick.start(i);
  }
  if (column) pick.flush(out);
  return out;
}

// The first point without a value in [begin, end), if any.
std::optional<std::size_t> first_gap(std::span<const std::optional<double>> values,
                                     std::size_t begin, std::size_t end) {
  for (std::size_t c = begin; c < end; ++c)
    if (!values[c]) return c;
  return std::nullopt;
}

// `kept` with, between two kept values that have points without a value
// between them, and after the last kept value, the first of those.
std::vector<std::size_t> with_gaps(std::span<const std::optional<double>> values,
                                   const std::vector<std::size_t>& kept) {
  std::vector<std::size_t> out;
  out.reserve(kept.size() + 1);
  for (std::size_t j = 0; j < kept.size(); ++j) {
    if (j > 0)
      if (auto gap = first_gap(values, kept[j - 1] + 1, kept[j])) out.push_back(*gap);
    out.push_back(kept[j]);
  }
  if (!kept.empty())
    if (auto gap = first_gap(values, kept.back() + 1, values.size())) out.push_back(*gap);
  return out;
}

}  // namespace

std::vector<std::size_t> extreme_positions(std::span<const std::int64_t> axes,
                                           std::span<const std::optional<double>> values,
                                           const ColumnGrid& grid) {
  return with_gaps(values, column_picks(axes, values, grid));
}

std::uint32_t shared_columns(std::span<const Line> lines, ColumnGrid grid, std::size_t points) {
  for (;;) {
    std::size_t kept = 0;
    for (const Line& line : lines) {
      kept += column_picks(line.axes, line.values, grid).size();
      if (kept > points) break;
    }
    if (kept <= points || grid.columns == 1) return grid.columns;
    grid.columns /= 2;
  }
}

std::vector<std::size_t> extreme_positions_within(std::span<const std::int64_t> axes,
                                                  std::span<const std::optional<double>> values,
                                                  ColumnGrid grid, std::size_t max_points) {
  // Only the values count: the points that mark gaps are at most as many as
  // the values kept, and halving the columns for them would cost a line
  // recorded now and then half its resolution to save a few points.
  for (;;) {
    std::vector<std::size_t> kept = column_picks(axes, values, grid);
    if (kept.size() <= max_points || grid.columns == 1) return with_gaps(values, kept);
    grid.columns /= 2;
  }
}

}  // namespace wem::series_extremes
