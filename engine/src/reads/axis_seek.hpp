// The seek of a bound on a named axis: where in a source's observation times
// the observations whose axis values lie in [from, to] are, found with a few
// looks at short windows of its observations instead of a walk of every one.
//
// It holds on an ordered axis only: one whose values never go down in the
// order of the source's observations (times, then ids), as a step does until
// a trainer restarts from an earlier one. There the observations below a
// bound come first, so the time of the last of them is a time bound.
//
// Pure functions over the caller's windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "wem/engine/error.hpp"

namespace wem::axis_seek {

// Observations a window holds on each side of its time.
inline constexpr std::size_t window_side = 32;
// Windows one bound looks at, at most: half of them halve the span left, so
// that any span of 64-bit times is cut to one time within the limit.
inline constexpr std::size_t max_windows = 2 * 64 + 2;

// One observation of a source: its time and its value on the axis, none
// where it holds none.
struct Row {
  std::int64_t time = 0;
  std::optional<std::int64_t> value;
  bool operator==(const Row&) const = default;
};

// The observations of a source around a time `at`, in the order of times
// then ids: up to `window_side` before `at` and up to `window_side` from
// `at` on. `first`: none come before the rows; `last`: none come after.
struct Window {
  std::vector<Row> rows;
  bool first = false;
  bool last = false;
};

// Reads the window around a time.
using ReadWindow = std::function<EngineResult<Window>(std::int64_t at)>;

// Observation times to walk: from `from` to `to`, inclusive, none where
// unbounded.
struct TimeBounds {
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
  bool operator==(const TimeBounds&) const = default;
};

// The times to walk for the observations of a source whose ordered axis
// lies in [from, to] (none: unbounded): every such observation lies within
// them, and so do few others when the windows can tell where the bounds
// lie. Nullopt when the source holds no value in range. Unbounded when the
// windows cannot tell (a source that records the axis in few of its
// observations), so the caller walks and keeps what is in range.
EngineResult<std::optional<TimeBounds>> seek(const ReadWindow& read,
                                             std::optional<std::int64_t> from,
                                             std::optional<std::int64_t> to);

}  // namespace wem::axis_seek
