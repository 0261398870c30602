#include "reads/axis_seek.hpp"

#include <algorithm>
#include <limits>

namespace wem::axis_seek {

namespace {

using Time = std::int64_t;
constexpr Time earliest = std::numeric_limits<Time>::min();
constexpr Time latest = std::numeric_limits<Time>::max();

// An observation that holds the axis.
struct Sample {
  Time time = 0;
  std::int64_t value = 0;
};

std::optional<Sample> first_sample(const Window& window) {
  for (const Row& row : window.rows)
    if (row.value) return Sample{row.time, *row.value};
  return std::nullopt;
}

std::optional<Sample> last_sample(const Window& window) {
  for (auto row = window.rows.rbegin(); row != window.rows.rend(); ++row)
    if (row->value) return Sample{row->time, *row->value};
  return std::nullopt;
}

// What the search for the last observation below a bound knows: `low` is
// below the bound, and every observation at or above it lies at or after
// `low.time`; none below it lies after `high`; `above` is at or above it.
// Once `low.time` reaches `high`, that is the time of the last one below.
struct Search {
  Sample low;
  Time high = 0;
  Sample above;
};

// Where the bound falls if the axis grows evenly in time between `low` and
// `above`: a step logged at a steady pace is found at the first look.
Time interpolated(const Search& s, std::int64_t bound) {
  const double part = (static_cast<double>(bound) - static_cast<double>(s.low.value)) /
                      (static_cast<double>(s.above.value) - static_cast<double>(s.low.value));
  const double at = static_cast<double>(s.low.time) +
                    part * (static_cast<double>(s.above.time) - static_cast<double>(s.low.time));
  if (!(at < static_cast<double>(s.high))) return s.high;
  if (!(at > static_cast<double>(s.low.time))) return s.low.time + 1;
  return std::clamp(static_cast<Time>(at), s.low.time + 1, s.high);
}

// Halfway between `low` and `high`, above `low`, in unsigned arithmetic,
// which cannot overflow.
Time halfway(const Search& s) {
  const std::uint64_t span =
      static_cast<std::uint64_t>(s.high) - static_cast<std::uint64_t>(s.low.time);
  return static_cast<Time>(static_cast<std::uint64_t>(s.low.time) + span / 2 + 1);
}

// Narrows the search with the window around `at` (`low.time` < `at` <=
// `high`); false when the window cannot tell (none of it holds the axis, or
// nothing new).
bool narrow(Search& s, const Window& window, Time at, std::int64_t bound) {
  std::optional<Sample> last_low;
  std::optional<Sample> first_high;
  for (const Row& row : window.rows) {
    if (!row.value) continue;
    if (*row.value >= bound) {
      first_high = Sample{row.time, *row.value};
      break;
    }
    last_low = Sample{row.time, *row.value};
  }
  if (last_low && first_high) {
    // The last one below is followed by one at or above: it is found.
    s.low = *last_low;
    s.high = last_low->time;
    return true;
  }
  if (first_high) {
    // None below in the window: none at or after its first one above, and
    // none at or after `at` when that one lies there (the window holds every
    // observation from `at` to it).
    s.high = std::min(s.high, first_high->time >= at ? at - 1 : first_high->time);
    s.above = *first_high;
    return true;
  }
  if (!last_low || last_low->time <= s.low.time) return false;
  s.low = *last_low;
  // Every observation after the window's last holds nothing below.
  if (window.last) s.high = s.low.time;
  return true;
}

// Where the observations below `bound` end: {a time at or before which none
// at or above the bound lies, a time after which none below lies}, one time
// when found. `first` is below the bound, `last` at or above it.
EngineResult<std::pair<Time, Time>> below(const ReadWindow& read, Sample first, Sample last,
                                          std::int64_t bound) {
  Search s{first, last.time, last};
  for (std::size_t looks = 0; looks < max_windows && s.low.time < s.high; ++looks) {
    // Interpolation finds an evenly growing axis at once; halving in turn
    // bounds the looks whatever the axis does.
    const Time at = looks % 2 == 0 ? interpolated(s, bound) : halfway(s);
    auto window = read(at);
    if (!window) return error_of(window);
    if (!narrow(s, *window, at, bound)) break;
  }
  return std::pair{s.low.time, s.high};
}

}  // namespace

EngineResult<std::optional<TimeBounds>> seek(const ReadWindow& read,
                                             std::optional<std::int64_t> from,
                                             std::optional<std::int64_t> to) {
  if (!from && !to) return TimeBounds{};
  auto head = read(earliest);
  if (!head) return error_of(head);
  const std::optional<Sample> first = first_sample(*head);
  if (!first) {
    if (head->last) return std::nullopt;  // no observation holds the axis
    return TimeBounds{};
  }
  auto tail = read(latest);
  if (!tail) return error_of(tail);
  const std::optional<Sample> last = last_sample(*tail);
  if (!last) return TimeBounds{};
  // On an ordered axis the first holds the lowest value and the last the
  // highest.
  if ((from && last->value < *from) || (to && first->value > *to)) return std::nullopt;
  TimeBounds out;
  if (from && first->value < *from) {
    auto span = below(read, *first, *last, *from);
    if (!span) return error_of(span);
    out.from = span->first;
  }
  if (to && *to < last->value) {
    auto span = below(read, *first, *last, *to + 1);
    if (!span) return error_of(span);
    out.to = span->second;
  }
  return out;
}

}  // namespace wem::axis_seek
