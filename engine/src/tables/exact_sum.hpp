// The correctly rounded sum of floating-point values, and their mean.
//
// `ExactSum` keeps the running total exactly, as a short list of
// non-overlapping partial sums (Shewchuk's algorithm, as in Python's
// math.fsum), and rounds it once, to nearest with ties to even, when asked.
// So 19 + 10.0 is 29 and 0.1 added ten times is 1.0, whatever the order.
//
// No intermediate step overflows: once a value of `scaled_magnitude` or more
// arrives, the total is kept multiplied by 2^-`scale_down_exponent` (a power
// of two, so the scaling is exact), and the partials of fewer than 2^63 values
// stay finite. Only `sum` can overflow, when the total itself lies beyond the
// largest double; the `mean` of finite values never does. The one loss: while
// scaled, a value below about 2^-958 keeps only the bits a subnormal holds.
//
// A plain value used by one thread. Adding a value that is not finite is a
// programming error; callers refuse such values first.
#pragma once

#include <cstdint>
#include <vector>

namespace wem {

class ExactSum {
 public:
  // Values of this magnitude or more switch the total to its scaled form.
  static constexpr double scaled_magnitude = 0x1p960;
  static constexpr int scale_down_exponent = 64;

  void add(double value);

  std::uint64_t count() const { return count_; }
  // The total rounded once; +-infinity when it lies beyond the doubles; 0 when
  // nothing was added.
  double sum() const;
  // The total divided by the count (each step rounded once); finite, between
  // the smallest and the largest value added (up to that rounding); 0 when
  // nothing was added.
  double mean() const;

 private:
  // The partials' total, rounded once, in the current scale.
  double rounded_partials() const;

  std::vector<double> partials_;  // non-overlapping, increasing magnitude
  int scale_exponent_ = 0;        // the total is the partials times 2^this
  std::uint64_t count_ = 0;
};

}  // namespace wem
