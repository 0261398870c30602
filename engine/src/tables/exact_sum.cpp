#include "tables/exact_sum.hpp"

#include <cmath>
#include <cstddef>
#include <utility>

namespace wem {

void ExactSum::add(double value) {
  ++count_;
  if (scale_exponent_ == 0 && std::fabs(value) >= scaled_magnitude) {
    scale_exponent_ = scale_down_exponent;
    for (double& p : partials_) p = std::ldexp(p, -scale_exponent_);
  }
  double x = std::ldexp(value, -scale_exponent_);
  // Adds x to the partials: each pair becomes its rounded sum and the exact
  // error of that sum, and the errors that are not zero stay as partials.
  std::size_t kept = 0;
  for (double y : partials_) {
    if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
    const double hi = x + y;
    const double lo = y - (hi - x);
    if (lo != 0) partials_[kept++] = lo;
    x = hi;
  }
  partials_.resize(kept);
  partials_.push_back(x);
}

double ExactSum::rounded_partials() const {
  std::size_t n = partials_.size();
  if (n == 0) return 0;
  double hi = partials_[--n];
  double lo = 0;
  // From the largest partial down, until the sum is no longer exact.
  while (n > 0) {
    const double x = hi;
    const double y = partials_[--n];
    hi = x + y;
    lo = y - (hi - x);
    if (lo != 0) break;
  }
  // `hi` was rounded half to even; when the partials below `lo` push the
  // same way as `lo`, the exact total lies beyond the halfway point and
  // rounds away from it instead.
  if (n > 0 && ((lo < 0 && partials_[n - 1] < 0) || (lo > 0 && partials_[n - 1] > 0))) {
    const double y = lo * 2;
    const double x = hi + y;
    if (y == x - hi) hi = x;
  }
  return hi;
}

double ExactSum::sum() const { return std::ldexp(rounded_partials(), scale_exponent_); }

double ExactSum::mean() const {
  if (count_ == 0) return 0;
  return std::ldexp(rounded_partials() / static_cast<double>(count_), scale_exponent_);
}

}  // namespace wem
