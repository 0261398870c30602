/*
 * Gives a table read its deadline, its cancel flag and its memory admission record. The flag and
 * the record sit behind shared pointers, so copies of a control act on the same read, and each
 * memory method takes the record's mutex.
 */
#include "wem/engine/table_read.hpp"

#include "storage/read_memory.hpp"

namespace wem {

static_assert(table_read_timeout == std::chrono::seconds(30), "check's deadline text names it");

TableReadControl::TableReadControl(Clock::time_point deadline) : TableReadControl(deadline, true) {}

TableReadControl::TableReadControl(Clock::time_point deadline, bool may_wait)
    : cancelled_(std::make_shared<std::atomic<bool>>(false)),
      deadline_(deadline),
      admission_(std::make_shared<detail::ReadAdmission>(may_wait)) {}

TableReadControl TableReadControl::without_waiting(Clock::time_point deadline) {
  return TableReadControl(deadline, false);
}

std::uint64_t TableReadControl::memory_wanted() const {
  std::lock_guard lock(admission_->mutex);
  return admission_->wanted;
}

std::uint64_t TableReadControl::memory_held() const {
  std::lock_guard lock(admission_->mutex);
  return admission_->share.bytes();
}

void TableReadControl::shrink_memory(std::uint64_t bytes) const {
  std::lock_guard lock(admission_->mutex);
  admission_->share.shrink(bytes);
}

void TableReadControl::limit_memory(std::uint64_t bytes) const {
  std::lock_guard lock(admission_->mutex);
  admission_->limit = bytes;
}

// Cancellation is tested first, so a read both cancelled and late reports the cancel. A time equal
// to the deadline already counts as exceeded.
EngineResult<void> TableReadControl::check_at(Clock::time_point now) const {
  if (cancelled()) return invalid_input("table read cancelled");
  if (now >= deadline_)
    return invalid_input("table read exceeded 30 seconds; narrow run/source/field selection");
  return {};
}

}  // namespace wem
