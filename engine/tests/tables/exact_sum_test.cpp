// The correctly rounded sum: cases whose expected values are Python's
// math.fsum of the same values, and the sums beyond it that would overflow
// on the way.
#include "tables/exact_sum.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {
using wem::ExactSum;

ExactSum sum_of(const std::vector<double>& values) {
  ExactSum s;
  for (double v : values) s.add(v);
  return s;
}

std::vector<double> harmonic(int n) {
  std::vector<double> out;
  for (int i = 1; i <= n; ++i) out.push_back(1.0 / i);
  return out;
}

// Terms from 2^-1074 up to 2^1022 that cancel to a value near 2^970.
std::vector<double> wide_range() {
  std::vector<double> out;
  for (int n = -1074; n < 972; n += 2)
    out.push_back(std::ldexp(1.0, n) - std::ldexp(1.0, n + 50) + std::ldexp(1.0, n + 52));
  out.push_back(-std::ldexp(1.0, 1022));
  return out;
}

TEST(ExactSum, MatchesPythonsFsum) {
  const double max = std::numeric_limits<double>::max();
  const struct {
    const char* name;
    std::vector<double> values;
    double expected;
  } cases[] = {
      {"nothing", {}, 0.0},
      {"19 + 10.0", {19, 10.0}, 29.0},
      {"large terms cancel", {1e100, 1.0, -1e100}, 1.0},
      {"a tenth ten times", std::vector<double>(10, 0.1), 1.0},
      {"rounds down below a half", {0x1p53, -0.5, -0x1p-54}, 9007199254740991.0},
      {"rounds up past a half", {0x1p53, 1.0, 0x1p-100}, 9007199254740994.0},
      {"a tiny term breaks the tie", {1e16, 1., 1e-16}, 10000000000000002.0},
      {"harmonic series", harmonic(1000), 7.485470860550345},
      {"every exponent", wide_range(), 1.3305602063564798e+292},
      {"near overflow", {1e308, -1e308, 1e308}, 1e308},
      {"at the largest double", {max, -max, max, 4.9e-324}, max},
  };
  for (const auto& c : cases) EXPECT_EQ(sum_of(c.values).sum(), c.expected) << c.name;
}

TEST(ExactSum, NoIntermediateOverflow) {
  const double max = std::numeric_limits<double>::max();
  // math.fsum refuses these ("intermediate overflow"); the exact totals fit.
  EXPECT_EQ(sum_of({1e308, 1e308, -1e308}).sum(), 1e308);
  EXPECT_EQ(sum_of({max, max, -max, 0.5, -0.25}).sum(), max);
  EXPECT_EQ(sum_of({0x1p1023, 0x1p1023, -0x1p1023, 3.0}).sum(), 0x1p1023);
  // A total beyond the doubles is infinite; the mean of the same values is not.
  const ExactSum over = sum_of({1e308, 1e308});
  EXPECT_EQ(over.sum(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(over.mean(), 1e308);
  EXPECT_EQ(sum_of({-max, -max, -max}).mean(), -max);
  EXPECT_EQ(sum_of({19, 10.0}).mean(), 14.5);
  EXPECT_EQ(sum_of({}).mean(), 0.0);
  // The rounded sum divided once, as Python's statistics.fmean.
  EXPECT_EQ(sum_of({0.1, 0.2, 0.3}).mean(), 0.19999999999999998);
}

}  // namespace
