// Wall-clock timestamps as nanoseconds since the Unix epoch.
//
// Thread-safety: every function here may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace wem {

// A wall-clock reading: whole seconds since the Unix epoch, rounded toward
// negative infinity, and the nanoseconds past them (0 to 999,999,999).
struct WallTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
};

// Nanoseconds since the epoch; empty when they do not fit a signed 64-bit
// integer (before about 1677-09-21 or after about 2262-04-11).
std::optional<std::int64_t> checked_epoch_ns(WallTime t);

// Whole microseconds since the epoch (toward zero) times 1000, with 64-bit
// two's-complement wrap-around instead of overflow: the answer for clocks
// outside the range of `checked_epoch_ns`.
std::int64_t wrapping_epoch_ns(WallTime t);

WallTime read_wall_clock();

// The current UTC time in nanoseconds since the epoch. Never fails; a clock
// set outside the representable range yields the wrapped value above.
std::int64_t now_ns();

}  // namespace wem
