// Deterministic numbers for the benchmarks' generated documents.
#pragma once

#include <cstdint>

namespace wem::bench {

// splitmix64: tiny, fast and the same everywhere (unlike the standard
// distributions, whose output is implementation-defined), so every run and
// every machine measures the same bytes.
class Rng {
 public:
  explicit Rng(std::uint64_t s) : state_(s) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double between(double lo, double hi) { return lo + (hi - lo) * unit(); }
  std::int64_t below(std::int64_t n) {
    return static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(n));
  }

 private:
  std::uint64_t state_;
};

}  // namespace wem::bench
