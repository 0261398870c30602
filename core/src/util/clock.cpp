#include "wem/core/clock.hpp"

#include <ctime>

namespace wem {

namespace {
constexpr std::int64_t ns_per_second = 1'000'000'000;
constexpr std::int64_t us_per_second = 1'000'000;
constexpr std::int64_t ns_per_us = 1'000;
}  // namespace

std::optional<std::int64_t> checked_epoch_ns(WallTime t) {
  std::int64_t secs = t.seconds;
  std::int64_t nanos = t.nanoseconds;
  // For instants just before the epoch the whole seconds are one too far
  // below zero; moving that second into the (then negative) nanoseconds keeps
  // the product in range down to the very smallest 64-bit value.
  if (secs < 0) {
    secs += 1;
    nanos -= ns_per_second;
  }
  std::int64_t product;
  std::int64_t sum;
  if (__builtin_mul_overflow(secs, ns_per_second, &product)) return std::nullopt;
  if (__builtin_add_overflow(product, nanos, &sum)) return std::nullopt;
  return sum;
}

std::int64_t wrapping_epoch_ns(WallTime t) {
  // Unsigned arithmetic wraps by definition; converting back to signed is
  // modular since C++20.
  auto secs = static_cast<std::uint64_t>(t.seconds);
  auto us = secs * static_cast<std::uint64_t>(us_per_second) +
            static_cast<std::uint64_t>(t.nanoseconds / ns_per_us);
  return static_cast<std::int64_t>(us * static_cast<std::uint64_t>(ns_per_us));
}

WallTime read_wall_clock() {
  timespec ts{};
  // CLOCK_REALTIME cannot fail with a valid pointer; a zero reading is the
  // only conceivable outcome otherwise.
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return WallTime{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int64_t>(ts.tv_nsec)};
}

std::int64_t now_ns() {
  if (auto ns = checked_epoch_ns(read_wall_clock())) return *ns;
  return wrapping_epoch_ns(read_wall_clock());
}

}  // namespace wem
