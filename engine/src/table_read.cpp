#include "wem/engine/table_read.hpp"

namespace wem {

static_assert(table_read_timeout == std::chrono::seconds(30), "check's deadline text names it");

EngineResult<void> TableReadControl::check_at(Clock::time_point now) const {
  if (cancelled()) return invalid_input("table read cancelled");
  if (now >= deadline_)
    return invalid_input("table read exceeded 30 seconds; narrow run/source/field selection");
  return {};
}

}  // namespace wem
