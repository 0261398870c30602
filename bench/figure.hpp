// One machine-readable line per figure, beside a benchmark's own report:
// bench/check.sh reads only these lines and compares each with its target
// in bench/README.md, so the human lines stay free to change.
#pragma once

#include <cstdio>

namespace wem::bench {

// Prints `figure <name> <value>`. Flushed at once: a benchmark that dies
// later still leaves the figures it reached.
inline void print_figure(const char* name, double value) {
  std::printf("figure %s %.6g\n", name, value);
  std::fflush(stdout);
}

}  // namespace wem::bench
