// How the series read keeps points beyond what its request record says: the
// record's members and their text are fixed for every client, so the UI's
// ways of reading come beside it, from the route's query string.
#pragma once

#include <cstdint>

namespace wem {

// The most columns a series read may cut its axis range into: wider than
// any screen a chart is drawn on.
inline constexpr std::uint32_t max_extreme_columns = 10000;

struct SeriesReadOptions {
  // 0: the request's own thinning. Else the axis range (the request's from
  // and to, or the answer's first and last axis value) is cut into this many
  // columns, 1..`max_extreme_columns` (a chart's plot width in pixels), and
  // each line keeps, per column, its first, last, lowest and highest value,
  // with a point without a value wherever the line has a gap between two
  // kept ones: drawn, it covers the same pixels as the line with every point.
  // When that is more than the request's `max_points`, the columns are
  // halved until it fits.
  std::uint32_t extreme_columns = 0;

  bool operator==(const SeriesReadOptions&) const = default;
};

}  // namespace wem
